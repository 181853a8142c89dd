// minisign public keys and signatures (Ed25519; legacy and BLAKE2b-512 prehashed forms).
#include "tessary/self_update.hpp"

#include <sodium.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace tessary::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

UpdateError error(std::string message) { return UpdateError{std::move(message)}; }

void init_sodium() {
  // The function-local static runs sodium_init once per process, even when the first calls arrive
  // on several threads at once.
  static const int ready = sodium_init();
  (void)ready;  // 0 or 1 (already done); -1 leaves every check failing, never passing
}

// Lines of a small text file; "\r\n" counts as a line end, a final line end is optional and
// blank lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb\n\n" gives "a", "b" and an empty line here, and the trailing blank line is
  // then dropped.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // find returns npos for the last line, and npos + 1 wraps to zero, so without this break the
    // loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Decodes standard Base64 (padded, nothing else around it).
std::optional<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // Every 4 Base64 characters decode to at most 3 bytes, and 3 bytes are added as margin. A
  // 56-character key line gets a 45-byte buffer for its 42 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, and `end` must reach the end of the text, so a trailing space or
  // stray character fails the decode instead of being skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Decodes into exactly `size` bytes.
std::optional<std::string> base64_exact(std::string_view text, std::size_t size) {
  auto out = base64_decode(text);
  if (!out || out->size() != size) return std::nullopt;
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Writes the id's bytes from last to first as upper-case hex, two digits per byte. An id whose
// last two bytes are 0x34 and 0x12 starts "3412".
std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  return out;
}

UResult<PublicKey> PublicKey::from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !starts_with(lines[0], untrusted_prefix))
    return fail(error("the update public key is not a minisign public key file"));
  // The key line holds a 2-byte algorithm tag, an 8-byte key id and the 32-byte Ed25519 key, so
  // exactly 42 bytes are required.
  auto raw = base64_exact(lines[1], 2 + 8 + 32);
  if (!raw) return fail(error("the update public key's key line is not valid"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(error("the update public key is not an Ed25519 key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

// The setting holds a whole public key file encoded once more in Base64. Surrounding whitespace is
// trimmed before decoding, and the decoded text must then pass from_file_text.
UResult<PublicKey> PublicKey::from_setting(std::string_view base64_file) {
  while (!base64_file.empty() && std::isspace(static_cast<unsigned char>(base64_file.back())))
    base64_file.remove_suffix(1);
  while (!base64_file.empty() && std::isspace(static_cast<unsigned char>(base64_file.front())))
    base64_file.remove_prefix(1);
  if (base64_file.empty()) return fail(error("no update public key is configured"));
  auto text = base64_decode(base64_file);
  if (!text) return fail(error("the update public key setting is not Base64"));
  return from_file_text(*text);
}

UResult<Signature> Signature::parse(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !starts_with(lines[0], untrusted_prefix) || !starts_with(lines[2], trusted_prefix))
    return fail(error("the signature is not a minisign signature file"));
  // The signature line holds a 2-byte tag, an 8-byte key id and a 64-byte signature, so exactly 74
  // bytes are required.
  auto raw = base64_exact(lines[1], 2 + 8 + 64);
  if (!raw) return fail(error("the signature line is not valid"));
  Signature sig;
  // "Ed" signs the content itself, while "ED" signs the BLAKE2b-512 digest of the content. The
  // Verifier picks its message from this field.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return fail(error("the signature algorithm is not supported"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());
  // The comment is kept byte for byte after the prefix, because the global signature in finish
  // covers exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = base64_exact(lines[3], 64);
  if (!global) return fail(error("the trusted comment's signature line is not valid"));
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

// Allocated only for prehashed signatures. Whether hash_ is set decides, in update and finish,
// between streaming the digest and buffering the content.
struct Verifier::Hash {
  crypto_generichash_state state;
};

Verifier::Verifier(PublicKey key, Signature signature) : key_(key), signature_(std::move(signature)) {
  init_sodium();
  if (signature_.algorithm == Signature::Algorithm::Prehashed) {
    hash_ = std::make_unique<Hash>();
    // No key and a 64-byte output: plain BLAKE2b-512.
    crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

// Defined here, where Hash is a complete type, as the deleter of a unique_ptr to it requires.
Verifier::~Verifier() = default;

void Verifier::update(std::string_view bytes) {
  if (hash_) {
    crypto_generichash_update(&hash_->state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  } else {
    // For a legacy signature, Ed25519 needs the whole message at once, so every chunk is kept in
    // memory until finish.
    content_.append(bytes);
  }
}

UResult<void> Verifier::finish() {
  // The hash state has been finalised by the first call, so a second finish is refused instead of
  // checking again.
  if (finished_) return fail(error("the signature check has already ended"));
  finished_ = true;
  // The key ids are compared first, so a package signed with another key gets an error that names
  // both keys rather than only a bad signature.
  if (signature_.key_id != key_.key_id)
    return fail(error("the package is signed with key " + key_id_text(signature_.key_id) +
                      ", not with the configured key " + key_id_text(key_.key_id)));
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(content_.data());
  std::size_t length = content_.size();
  if (hash_) {
    crypto_generichash_final(&hash_->state, digest.data(), digest.size());
    message = digest.data();
    length = digest.size();
  }
  if (crypto_sign_verify_detached(signature_.signature.data(), message, length, key_.key.data()) != 0)
    return fail(error("the package's signature is not valid"));
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  std::string global(signature_.signature.begin(), signature_.signature.end());
  global += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key_.key.data()) != 0)
    return fail(error("the signature's trusted comment is not valid"));
  return {};
}

// One-shot check of content that is already fully in memory.
UResult<void> verify(const PublicKey& key, const Signature& signature, std::string_view content) {
  Verifier verifier(key, signature);
  verifier.update(content);
  return verifier.finish();
}

}  // namespace tessary::minisign
