/*
 * Builds inputs for patch and download tests. PatchWriter appends a header, little-endian words,
 * varints and add/copy/seek records to one string. make_patch drives it to turn old_bytes into
 * new_bytes without searching for matches. The other helpers Brotli-compress data, write and read
 * whole files, and make repeatable random or word-like data from a seed.
 */
#include "patch_maker.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace tessary::testing {

PatchWriter& PatchWriter::header(std::uint32_t magic, std::uint32_t version) { return u32le(magic).u32le(version); }

PatchWriter& PatchWriter::u32le(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return *this;
}

// Seven bits per byte, low bits first, with the high bit set while more bytes follow: 300 becomes
// 0xAC 0x02, and 0 still writes one byte.
PatchWriter& PatchWriter::uvarint(std::uint64_t value) {
  do {
    auto b = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value != 0) b |= 0x80;
    data_.push_back(static_cast<char>(b));
  } while (value != 0);
  return *this;
}

PatchWriter& PatchWriter::svarint(std::int64_t value) {
  auto u = static_cast<std::uint64_t>(value);
  // Zigzag mapping keeps small magnitudes short: 0, -1, 1, -2 become 0, 1, 2, 3.
  return uvarint((u << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0));
}

PatchWriter& PatchWriter::bytes(std::string_view raw) {
  data_.append(raw);
  return *this;
}

// One record is the add length, the add bytes, the copy length, the copy bytes, then the signed
// seek.
PatchWriter& PatchWriter::record(std::string_view add, std::string_view copy, std::int64_t seek) {
  return uvarint(add.size()).bytes(add).uvarint(copy.size()).bytes(copy).svarint(seek);
}

std::string make_patch(std::string_view old_bytes, std::string_view new_bytes, PatchMakerOptions opts) {
  PatchWriter w;
  w.header();
  auto empty = [&] {
    if (opts.empty_records) w.record({}, {}, 0);
  };
  std::size_t pos = 0;  // old file position
  std::size_t j = 0;    // new file position
  std::string add;
  empty();
  while (j < new_bytes.size()) {
    // Add bytes are new minus old, modulo 256, over as many bytes as both files still have, capped
    // by max_add when that is set; old "abc" and new "abd" give add bytes 0, 0, 1.
    std::size_t a = std::min(new_bytes.size() - j, old_bytes.size() - pos);
    if (opts.max_add != 0) a = std::min(a, opts.max_add);
    add.resize(a);
    for (std::size_t i = 0; i < a; ++i)
      add[i] = static_cast<char>(static_cast<std::uint8_t>(new_bytes[j + i]) -
                                 static_cast<std::uint8_t>(old_bytes[pos + i]));
    pos += a;
    j += a;
    // The old file is used up: copy the rest.
    std::size_t c = a == 0 ? new_bytes.size() - j : std::min(new_bytes.size() - j, opts.copy_len);
    std::string_view copy = new_bytes.substr(j, c);
    j += c;
    // The seek moves the old position back by up to seek_back, never before 0, or else forward by
    // up to seek_forward, never past the old end; pos 3 with seek_back 5 seeks -3.
    std::int64_t seek = 0;
    if (opts.seek_back != 0) {
      seek = -static_cast<std::int64_t>(std::min(pos, opts.seek_back));
    } else if (opts.seek_forward != 0) {
      seek = static_cast<std::int64_t>(std::min(old_bytes.size() - pos, opts.seek_forward));
    }
    pos = static_cast<std::size_t>(static_cast<std::int64_t>(pos) + seek);
    w.record(add, copy, seek);
    empty();
  }
  return w.take();
}

std::string brotli_compress(std::string_view data, int quality) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!enc) throw std::runtime_error("cannot create Brotli encoder");
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  std::string out;
  std::size_t avail_in = data.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::uint8_t buf[16384];
  // Each pass lets the encoder fill up to 16 KiB, keeps what it produced and repeats until it
  // reports finished; the error path also destroys the encoder.
  for (;;) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr)) {
      BrotliEncoderDestroyInstance(enc);
      throw std::runtime_error("Brotli compression failed");
    }
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    if (BrotliEncoderIsFinished(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checking after close() also catches a failed open, write or flush.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  // Each 64-bit draw fills eight bytes, low byte first: n = 10 takes two draws and keeps two bytes
  // of the second.
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  }
  return out;
}

std::string text_like_bytes(std::size_t n, std::uint64_t seed, unsigned random_one_in) {
  static const char* words[] = {"mesh", "texture", "shader", "level", "actor", "quest", "dialogue", "bundle",
                                "asset", "sound", "morrow", "gale", "index", "0x3f", "vertex", "\n", "{", "}"};
  std::mt19937_64 gen(seed);
  std::string out;
  out.reserve(n + 80);
  while (out.size() < n) {
    // About one pass in random_one_in appends 64 raw random bytes, and the others append a word
    // and a space; the text can overshoot n, and resize cuts it back to exactly n.
    if (gen() % random_one_in == 0) {
      for (int k = 0; k < 8; ++k) {
        const std::uint64_t r = gen();
        out.append(reinterpret_cast<const char*>(&r), 8);
      }
    } else {
      out += words[gen() % (sizeof words / sizeof *words)];
      out += ' ';
    }
  }
  out.resize(n);
  return out;
}

}  // namespace tessary::testing
