#pragma once
// A small VCDIFF (RFC 3284) encoder of the tests' own, independent of the decoder it checks: greedy
// matches against the whole source and the window's earlier bytes, RUNs, every address mode of the
// default cache (chosen by a seed), sized and unsized opcodes of the default code table, an optional
// per-window Adler-32, an optional application header and optional LZMA secondary compression in
// xdelta3's framing (one xz stream per section kind across windows, each part led by its decoded
// size). Header-only, so that fuzz targets use it without the test framework. Needs liblzma.

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorv::test {

struct vcdiff_writer_options {
  std::size_t window = 1 << 16;  // target bytes per window (the last may be shorter)
  bool adler32 = true;
  std::string app_header;        // written when not empty
  bool lzma = false;             // secondary compression of the non-empty sections
  std::uint32_t seed = 1;        // picks address modes and opcode forms
  // Added to the decoded size declared before the first compressed data section (a fault).
  std::int64_t skew_first_secondary_size = 0;
  // When not negative: the byte at this place of the windows' data sections taken in turn (the
  // literal bytes of ADDs and RUNs) is changed after the window's checksum was taken (a fault).
  std::int64_t damage_data_at = -1;
};

namespace vcdiff_writer_detail {

inline void put_int(std::string& out, std::uint64_t v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out += static_cast<char>(tmp[--n] | 0x80);
  out += tmp[0];
}

inline std::uint32_t adler32(const std::string& s) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : s) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Bits of a hash table for `n` places: about two slots a place, from 2^8 up to 2^`most`.
inline int table_bits(std::size_t n, int most) {
  int bits = 8;
  while (bits < most && (std::size_t{1} << bits) < 2 * n) ++bits;
  return bits;
}

inline std::uint32_t hash4(const char* p, int bits) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - bits);
}

// The xz stream of one section kind, started afresh on an encoder this thread keeps for that kind:
// a new encoder's memory (allocated, and cleared by the sanitizers) cost more than the encoding of
// the small sections the tests and fuzz targets make. The dictionary is small for the same reason.
struct lzma_section_stream {
  struct kept_encoders {
    lzma_stream streams[3] = {LZMA_STREAM_INIT, LZMA_STREAM_INIT, LZMA_STREAM_INIT};
    ~kept_encoders() {
      for (auto& s : streams) lzma_end(&s);
    }
  };
  lzma_stream& s;
  explicit lzma_section_stream(int kind) : s(kept(kind)) {
    lzma_options_lzma lzma{};
    if (lzma_lzma_preset(&lzma, 0)) throw std::runtime_error("lzma preset");
    lzma.dict_size = 1u << 16;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_stream_encoder(&s, filters, LZMA_CHECK_NONE) != LZMA_OK) throw std::runtime_error("lzma encoder");
  }
  static lzma_stream& kept(int kind) {
    thread_local kept_encoders encoders;
    return encoders.streams[kind];
  }
  // The section's bytes, flushed so that the decoder can give them all back.
  std::string compress(const std::string& in) {
    std::string out;
    s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s.avail_in = in.size();
    for (;;) {
      std::uint8_t buf[65536];
      s.next_out = buf;
      s.avail_out = sizeof buf;
      const lzma_ret r = lzma_code(&s, LZMA_SYNC_FLUSH);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - s.avail_out);
      if (r == LZMA_STREAM_END) break;
      if (r != LZMA_OK) throw std::runtime_error("lzma encode");
    }
    return out;
  }
};

}  // namespace vcdiff_writer_detail

// Encodes `target` as a delta against `source`.
inline std::string vcdiff_encode(const std::string& source, const std::string& target,
                                 const vcdiff_writer_options& options = {}) {
  using namespace vcdiff_writer_detail;
  constexpr std::size_t kMin = 4;
  std::mt19937 rng(options.seed);
  std::string out("\xD6\xC3\xC4\x00", 4);
  out += static_cast<char>((options.lzma ? 0x01 : 0) | (options.app_header.empty() ? 0 : 0x04));
  if (options.lzma) out += '\x02';
  if (!options.app_header.empty()) {
    put_int(out, options.app_header.size());
    out += options.app_header;
  }
  // A large source is indexed at every sixteenth place in a larger table: matches are found from
  // the indexed place on.
  const bool large = source.size() > (1u << 20);
  const int source_bits = large ? 23 : table_bits(source.size(), 16);
  const std::size_t step = large ? 16 : 1;
  std::vector<std::int64_t> source_at(std::size_t{1} << source_bits, -1);
  for (std::size_t i = 0; i + kMin <= source.size(); i += step)
    source_at[hash4(&source[i], source_bits)] = static_cast<std::int64_t>(i);
  // The tables and encoders are sized to the input and made only when asked for: the fuzz targets
  // call this for every input.
  std::unique_ptr<lzma_section_stream> secondary[3];
  bool first_secondary = true;
  const std::size_t window = std::max<std::size_t>(options.window, 1);
  const int target_bits = table_bits(std::min(window, target.size()), 16);
  const std::uint64_t seg = source.size();

  std::size_t start = 0;
  std::int64_t data_before = 0;  // data bytes of the earlier windows
  do {
    const std::size_t end = std::min(target.size(), start + window);
    std::string data, inst, addr, pending_add;
    std::uint64_t near[4] = {0, 0, 0, 0};
    int next_near = 0;
    std::vector<std::uint64_t> same(3 * 256, 0);
    std::vector<std::int64_t> target_at(std::size_t{1} << target_bits, -1);

    auto opcode = [&](int unsized, int first_sized, std::size_t lo, std::size_t hi, std::size_t size) {
      if (size >= lo && size <= hi && rng() % 2) {
        inst += static_cast<char>(first_sized + static_cast<int>(size - lo));
      } else {
        inst += static_cast<char>(unsized);
        put_int(inst, size);
      }
    };
    auto flush_add = [&] {
      if (pending_add.empty()) return;
      opcode(1, 2, 1, 17, pending_add.size());
      data += pending_add;
      pending_add.clear();
    };
    auto copy = [&](std::uint64_t a, std::uint64_t here, std::size_t size) {
      // Every mode that can name `a`, then one of them.
      std::vector<std::pair<int, std::uint64_t>> modes = {{0, a}, {1, here - a}};
      for (int i = 0; i < 4; ++i)
        if (a >= near[i]) modes.push_back({2 + i, a - near[i]});
      if (same[a % 768] == a) modes.push_back({6 + static_cast<int>(a % 768 / 256), a % 256});
      const auto& [mode, value] = modes[rng() % modes.size()];
      opcode(19 + mode * 16, 20 + mode * 16, 4, 18, size);
      if (mode >= 6) addr += static_cast<char>(value);
      else put_int(addr, value);
      near[next_near] = a;
      next_near = (next_near + 1) % 4;
      same[a % 768] = a;
    };

    std::size_t p = start;
    while (p < end) {
      std::size_t run = 1;
      while (p + run < end && target[p + run] == target[p]) ++run;
      if (run >= kMin) {
        flush_add();
        inst += '\x00';
        put_int(inst, run);
        data += target[p];
        p += run;
        continue;
      }
      std::size_t best = 0;
      std::uint64_t best_addr = 0;
      if (p + kMin <= end) {
        const std::uint32_t h = hash4(&target[p], target_bits);
        const std::int64_t from = source_at[hash4(&target[p], source_bits)];
        if (from >= 0) {
          std::size_t s = static_cast<std::size_t>(from), n = 0;
          while (p + n < end && s + n < source.size() && source[s + n] == target[p + n]) ++n;
          if (n > best) best = n, best_addr = s;
        }
        if (target_at[h] >= 0) {
          std::size_t t = static_cast<std::size_t>(target_at[h]), n = 0;
          while (p + n < end && target[t + n] == target[p + n]) ++n;
          if (n > best) best = n, best_addr = seg + (t - start);
        }
        target_at[h] = static_cast<std::int64_t>(p);
      }
      if (best >= kMin) {
        flush_add();
        copy(best_addr, seg + (p - start), best);
        p += best;
      } else {
        pending_add += target[p++];
      }
    }
    flush_add();
    if (options.damage_data_at >= data_before && options.damage_data_at < data_before + std::int64_t(data.size()))
      data[static_cast<std::size_t>(options.damage_data_at - data_before)] ^= 0x5A;
    data_before += static_cast<std::int64_t>(data.size());

    std::uint8_t delta_ind = 0;
    std::string* sections[3] = {&data, &inst, &addr};
    if (options.lzma) {
      for (int k = 0; k < 3; ++k) {
        if (sections[k]->empty()) continue;
        std::string packed;
        std::int64_t declared = static_cast<std::int64_t>(sections[k]->size());
        if (k == 0 && first_secondary) declared += options.skew_first_secondary_size, first_secondary = false;
        put_int(packed, static_cast<std::uint64_t>(declared));
        if (!secondary[k]) secondary[k] = std::make_unique<lzma_section_stream>(k);
        packed += secondary[k]->compress(*sections[k]);
        *sections[k] = packed;
        delta_ind |= static_cast<std::uint8_t>(1u << k);
      }
    }
    std::string body;
    put_int(body, end - start);
    body += static_cast<char>(delta_ind);
    put_int(body, data.size());
    put_int(body, inst.size());
    put_int(body, addr.size());
    if (options.adler32) {
      const std::uint32_t sum = adler32(target.substr(start, end - start));
      for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>(sum >> shift);
    }
    body += data + inst + addr;
    out += static_cast<char>((seg > 0 ? 0x01 : 0) | (options.adler32 ? 0x04 : 0));
    if (seg > 0) {
      put_int(out, seg);
      put_int(out, 0);
    }
    put_int(out, body.size());
    out += body;
    start = end;
  } while (start < target.size());
  return out;
}

}  // namespace qorv::test
