#include "tessary/shell/shell.hpp"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary::shell {

namespace {

// Asks the launcher that listens on `socket_path` to raise its window; false when none answers.
bool ask_to_raise(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Being accepted is the request; the launcher may close the connection before anything is sent.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) (void)::send(fd, "raise\n", 6, MSG_NOSIGNAL);
  ::close(fd);
  return ok;
}

}  // namespace

bool hold_single_instance(const std::filesystem::path& data_dir, std::function<void()> on_second_start,
                          std::string& error) {
  const auto lock_path = data_dir / "launcher.lock";
  const auto socket_path = data_dir / "launcher.sock";
  // Kept open (and locked) until the process ends.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open " + lock_path.string() + ": " + std::strerror(errno);
    return true;  // no lock to be had: run unguarded rather than not at all
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      error = "cannot lock " + lock_path.string() + ": " + std::strerror(err);
      return true;
    }
    if (!ask_to_raise(socket_path)) error = "the running launcher could not be asked to raise its window";
    return false;
  }
  ::unlink(socket_path.c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* gerror = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &gerror)) {
    error = std::string("cannot listen for a second start: ") + gerror->message;
    g_clear_error(&gerror);
  }
  g_object_unref(address);
  g_signal_connect_data(service, "incoming",
                        G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer data) {
                          (*static_cast<std::function<void()>*>(data))();
                          return TRUE;
                        }),
                        new std::function<void()>(std::move(on_second_start)),
                        +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                        GConnectFlags(0));
  g_socket_service_start(service);
  return true;
}

}  // namespace tessary::shell
