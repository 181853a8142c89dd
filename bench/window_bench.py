"""Window benchmarks: the launcher against a minimal WebKitGTK program showing the same page.

Run under Xvfb (bench/run.sh does). Arguments: the launcher's test build, the bare web view, the sample
host's content tool, the tool that takes the input focus from the launcher's window.
Prints "BENCH <name> <value> <unit>" lines.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LAUNCHER, BARE, CONTENT_TOOL, FOCUS_WINDOW = sys.argv[1:5]
RUNS = int(os.environ.get("WINDOW_BENCH_RUNS", "5"))
IDLE_SECONDS = float(os.environ.get("IDLE_BENCH_SECONDS", "20"))


def start(program, home, extra=(), env_extra=None):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_STATE_HOME=os.path.join(home, "state"), DBUS_SESSION_BUS_ADDRESS="disabled:",
               TESSARY_TEST_READY_FILE=os.path.join(home, "ready"), **(env_extra or {}))
    err = open(os.path.join(home, "stderr.txt"), "w")
    began = time.monotonic()
    proc = subprocess.Popen([program, *extra], env=env, stdout=subprocess.DEVNULL, stderr=err)
    ready = os.path.join(home, "ready")
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() - began > 60:
            err.close()
            with open(os.path.join(home, "stderr.txt")) as f:
                raise RuntimeError("%s did not get ready (status %s): %s" % (program, proc.poll(), f.read()[-2000:]))
        time.sleep(0.001)
    err.close()
    return proc, (time.monotonic() - began) * 1000


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(proc.home, ignore_errors=True)


def tree(pid):
    """The process and every descendant."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return found


def pss_mib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1]) / 1024
    return 0.0


def name(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return str(pid)


def measure(program, extra=(), env_extra=None):
    """Starts the program in a fresh home; returns it with its time to ready in ms, once stopped cleans up."""
    home = tempfile.mkdtemp(prefix="tessary_bench.")
    proc, ms = start(program, home, extra, env_extra)
    proc.home = home
    return proc, ms


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except OSError:
        return 0


def cpu_pct(proc, seconds):
    """CPU time of the process and its descendants (the web view's processes) over `seconds`, in percent
    of one core."""
    before = {pid: cpu_ticks(pid) for pid in tree(proc.pid)}
    began = time.monotonic()
    time.sleep(seconds)
    spent = sum(cpu_ticks(pid) - before.get(pid, 0) for pid in tree(proc.pid))
    return spent / os.sysconf("SC_CLK_TCK") / (time.monotonic() - began) * 100


class FocusWindow:
    """Another window that holds the X input focus until `back()` hands it to the window under the
    pointer, which it first moves to the screen's centre (inside the launcher's window)."""

    def __init__(self):
        self.proc = subprocess.Popen([FOCUS_WINDOW], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "focused":
            raise RuntimeError("the focus window did not get the input focus")

    def back(self):
        self.proc.stdin.write("back\n")
        self.proc.stdin.flush()
        self.proc.wait(10)


def sample_site():
    """The sample content host (the page's end-to-end tests use it too), serving a fresh site."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sample"))
    import sample_host
    web = tempfile.mkdtemp(prefix="tessary_bench_web.")
    sample_host.write_site(web, CONTENT_TOOL)
    host = sample_host.SampleHost(web)
    host.web = web
    host.env = {"TESSARY_TEST_CONTENT_BASE_URL": host.content_base_url, "TESSARY_TEST_GAME_WEB_ORIGIN": host.origin}
    return host


def idle_cpu():
    """The launcher at rest on its main page: with the input focus, then after another window took it;
    its peer a bare web view showing a static page."""
    print("# load average before: %s" % open("/proc/loadavg").read().strip())
    host = sample_site()
    try:
        proc, _ = measure(LAUNCHER, env_extra=host.env)
        try:
            FocusWindow().back()  # the launcher's window has the focus, whatever held it before
            time.sleep(5)  # the page loads its news, schedule and launcher state
            focused = cpu_pct(proc, IDLE_SECONDS)
            other = FocusWindow()
            time.sleep(2)
            unfocused = cpu_pct(proc, IDLE_SECONDS)
            other.back()
        finally:
            stop(proc)
    finally:
        host.stop()
        shutil.rmtree(host.web, ignore_errors=True)
    proc, _ = measure(BARE, ["--static"])
    try:
        time.sleep(3)
        bare = cpu_pct(proc, IDLE_SECONDS)
    finally:
        stop(proc)
    print("# load average after: %s" % open("/proc/loadavg").read().strip())
    print("BENCH idle_cpu_focused_pct %.1f %%" % focused)
    print("BENCH idle_cpu_unfocused_pct %.1f %%" % unfocused)
    print("BENCH idle_cpu_bare_static_pct %.1f %%" % bare)


def main():
    ready = {LAUNCHER: [], BARE: []}
    for _ in range(RUNS):
        for program in (LAUNCHER, BARE):  # alternate, so both see the same machine load
            proc, ms = measure(program)
            ready[program].append(ms)
            stop(proc)
    launcher_ms, bare_ms = statistics.median(ready[LAUNCHER]), statistics.median(ready[BARE])
    print("BENCH window_ready_vs_bare_webview %.2f x" % (launcher_ms / bare_ms))
    print("BENCH window_ready_ms %.0f ms" % launcher_ms)
    print("BENCH window_ready_bare_webview_ms %.0f ms" % bare_ms)

    totals = {}
    for label, program in (("launcher", LAUNCHER), ("bare_webview", BARE)):
        proc, _ = measure(program)
        time.sleep(5)
        total = 0.0
        for pid in tree(proc.pid):
            mib = pss_mib(pid)
            total += mib
            print("BENCH idle_pss_%s_%s %.1f MiB" % (label, name(pid), mib))
        totals[label] = total
        print("BENCH idle_pss_%s %.1f MiB" % (label, total))
        stop(proc)
    print("BENCH idle_pss_vs_bare_webview %.2f x" % (totals["launcher"] / totals["bare_webview"]))

    idle_cpu()
    roundtrip()


def roundtrip():
    from selenium import webdriver
    from selenium.webdriver.support.ui import WebDriverWait
    from selenium.webdriver.webkitgtk.options import Options

    home = tempfile.mkdtemp(prefix="tessary_bench.")
    os.environ.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
                      DBUS_SESSION_BUS_ADDRESS="disabled:")
    opts = Options()
    opts.binary_location = LAUNCHER
    opts.add_argument("--automation")
    opts.set_capability("browserName", "tessary-launcher")
    driver = webdriver.WebKitGTK(options=opts, service_log_path=os.path.join(home, "driver.log"))
    try:
        WebDriverWait(driver, 30).until(lambda d: d.execute_script(
            "return document.readyState === 'complete' && !!window.__TESSARY__"))
        # performance.now() ticks in whole milliseconds here: 1,000 sync calls in 50 runs of 20, each run's mean.
        per_call_ms = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const invoke = window.__TESSARY__.invoke;
              for (let i = 0; i < 50; i++) await invoke('test_sync_echo', {});
              const runs = [];
              for (let r = 0; r < 50; r++) {
                const t0 = performance.now();
                for (let i = 0; i < 20; i++) await invoke('test_sync_echo', {});
                runs.push((performance.now() - t0) / 20);
              }
              return runs;
            })().then(done);""")
        print("BENCH bridge_roundtrip_us %.0f us" % (statistics.median(per_call_ms) * 1000))
    finally:
        driver.quit()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
