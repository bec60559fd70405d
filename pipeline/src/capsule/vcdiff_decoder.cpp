// A streaming decoder of VCDIFF deltas with the xdelta3 encoder's additions.
#include "pipeline/capsule/vcdiff_decoder.h"

#include <lzma.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace qorv::pipeline {

namespace {

using E = vcdiff_error;

// Decodes a delta that arrives in arbitrary pieces and hands each rebuilt target window to a sink.
// feed() collects bytes in pending_ and parses the header once, then whole windows; a parse that
// lacks bytes returns false and starts again from pending_pos_ on the next feed(). A window is
// split into data, instruction and address sections, each decompressed if marked, and
// run_instructions() builds target_ from them and the source segment. The checksum, where present,
// is tested before output. finish() must follow the last feed(), since only it reports a truncated
// delta.
constexpr std::uint8_t kMagic[4] = {0xD6, 0xC3, 0xC4, 0x00};
constexpr std::uint8_t kHdrSecondary = 0x01;
constexpr std::uint8_t kHdrCodeTable = 0x02;
constexpr std::uint8_t kHdrAppHeader = 0x04;
constexpr std::uint8_t kWinSource = 0x01;
constexpr std::uint8_t kWinTarget = 0x02;
constexpr std::uint8_t kWinAdler32 = 0x04;
constexpr std::uint8_t kSecondaryDjw = 1;
constexpr std::uint8_t kSecondaryLzma = 2;
constexpr std::uint8_t kSecondaryFgk = 16;

// An application header or an encoded window larger than these is not a delta we made.
constexpr std::uint64_t kMaxAppHeader = 1u << 20;
// A window is decoded only once it is complete, so this bounds how much pending_ has to collect
// for one.
constexpr std::uint64_t kMaxWindowEncoding = 4 * vcdiff_decoder::kMaxTargetWindow + 4096;
constexpr std::uint64_t kMaxSection = 2 * vcdiff_decoder::kMaxTargetWindow + 4096;
constexpr std::uint64_t kSecondaryMemoryLimit = 256ull * 1024 * 1024;

enum inst_type : std::uint8_t { NOOP = 0, ADD = 1, RUN = 2, COPY = 3 };
// COPY address modes are 0 (plain), 1 (back from the current position), 2 to 5 (near cache) and 6
// to 8 (same cache): 2 + kNear + kSame = 9, the mode count the table is built with.
constexpr int kNear = 4;
constexpr int kSame = 3;

// A size of 0 means that the real size follows as an integer in the instruction section. The mode
// matters only for COPY.
struct half {
  std::uint8_t type;
  std::uint8_t size;
  std::uint8_t mode;
};
// One instruction byte can stand for two instructions, run in order; a single one has NOOP as its
// second half.
struct code_entry {
  half first;
  half second;
};

// The default code table of the format: 256 pairs of (type, size, mode).
std::array<code_entry, 256> make_default_table() {
  // The order of the loops is the format itself, as an instruction byte is an index into this
  // table. The blocks start at 0 (RUN), 1 (ADD), 19 (COPY), 163 and 235 (ADD then COPY) and 247
  // (COPY then ADD), and end at 255.
  std::array<code_entry, 256> t{};
  std::size_t i = 0;
  t[i++] = {{RUN, 0, 0}, {NOOP, 0, 0}};
  for (int size = 0; size <= 17; ++size) t[i++] = {{ADD, static_cast<std::uint8_t>(size), 0}, {NOOP, 0, 0}};
  // Sixteen entries a mode, the explicit size first: mode 2 with size 4 is 19 + 2 * 16 + 1 = 52.
  for (int mode = 0; mode <= 8; ++mode) {
    t[i++] = {{COPY, 0, static_cast<std::uint8_t>(mode)}, {NOOP, 0, 0}};
    for (int size = 4; size <= 18; ++size)
      t[i++] = {{COPY, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(mode)}, {NOOP, 0, 0}};
  }
  // Twelve entries a mode: ADD 2 then COPY 5 in mode 1 is 163 + 12 + 3 + 1 = 179.
  for (int mode = 0; mode <= 5; ++mode)
    for (int add = 1; add <= 4; ++add)
      for (int copy = 4; copy <= 6; ++copy)
        t[i++] = {{ADD, static_cast<std::uint8_t>(add), 0},
                  {COPY, static_cast<std::uint8_t>(copy), static_cast<std::uint8_t>(mode)}};
  for (int mode = 6; mode <= 8; ++mode)
    for (int add = 1; add <= 4; ++add)
      t[i++] = {{ADD, static_cast<std::uint8_t>(add), 0}, {COPY, 4, static_cast<std::uint8_t>(mode)}};
  for (int mode = 0; mode <= 8; ++mode)
    t[i++] = {{COPY, 4, static_cast<std::uint8_t>(mode)}, {ADD, 1, 0}};
  return t;
}

const std::array<code_entry, 256>& default_table() {
  static const std::array<code_entry, 256> table = make_default_table();
  return table;
}

// xdelta3 names its inputs in the application header as "target/T/source/S" (base names, which hold
// no '/'), where T and S mark a file it decompressed before encoding (G gzip, B bzip2, Y xz, ...).
// Such a delta describes the decompressed bytes: against the compressed source file, or as the
// compressed target, it can only give wrong output, so it is refused before any window.
void refuse_compressed_inputs(const char* text, std::size_t size) {
  // Empty fields are kept, because the position tells a name from a mark: "new//old/G" gives
  // "new", "", "old", "G", so the mark at index 3 says the source was gzip.
  std::vector<std::string_view> fields;
  std::string_view rest(text, size);
  for (;;) {
    const std::size_t slash = rest.find('/');
    fields.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (fields.size() != 2 && fields.size() != 4) return;  // not xdelta3's form: the header is the application's own
  // Odd positions hold the marks, 1 for the target and 3 for the source. An empty mark is an
  // uncompressed file.
  for (std::size_t i = 1; i < fields.size(); i += 2) {
    if (fields[i].empty()) continue;
    const char* kind = fields[i] == "G" ? "gzip" : fields[i] == "B" ? "bzip2" : fields[i] == "Y" ? "xz" :
                       fields[i] == "Z" ? "compress" : "externally";
    throw E(E::unsupported, std::string("the delta was made from the decompressed content of a ") + kind +
                                "-compressed " + (i == 1 ? "target" : "source") +
                                " file; only deltas between the files themselves are supported");
  }
}

// Adler-32 of a target window, as xdelta3 stores it (initial value 1).
std::uint32_t adler32(const std::uint8_t* p, std::size_t n) {
  constexpr std::uint32_t kMod = 65521;
  constexpr std::size_t kRun = 5552;  // the longest run whose sums cannot overflow 32 bits
  std::uint64_t a = 1, b = 0;
  // The remainder is taken once a run instead of once a byte, which is what makes the vector steps
  // possible.
  while (n > 0) {
    const std::size_t k = std::min(n, kRun);
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step in vector lanes: b gains 16 a per step plus each byte weighted by the
    // number of sums it enters; `before` collects the byte sums of the earlier steps.
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero, before = zero, weighted = zero;
    const std::size_t steps = k / 16;
    for (std::size_t step = 0; step < steps; ++step, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // Must come before the new bytes join `sums`: a step's 16 a covers only bytes of earlier
      // steps, and its own bytes are counted by the weights.
      before = _mm_add_epi64(before, sums);
      sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_lo));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_hi));
    }
    std::uint64_t lanes[2];
    std::uint32_t words[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), before);
    const std::uint64_t before_total = lanes[0] + lanes[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    const std::uint64_t sum_total = lanes[0] + lanes[1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), weighted);
    // Uses `a` as it was before this run, so it must precede the update of `a`. For 32 bytes of
    // value 1 and a = 1: two steps, before_total 16, weighted 272, so b gains 16 * (2 + 16) + 272
    // = 560.
    b += 16 * (steps * a + before_total) + words[0] + words[1] + words[2] + words[3];
    a += sum_total;
#endif
    // The last k % 16 bytes, or the whole run without SSE2.
    for (; i < k; ++i) {
      a += p[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
    p += k;
    n -= k;
  }
  return static_cast<std::uint32_t>(b << 16 | a);
}

// Reads from a byte range; every read checks the bounds. ok() turns false when a read ran past the
// end, which for the collected input means "wait for more bytes".
class cursor {
 public:
  cursor(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  bool byte(std::uint8_t& v) {
    if (p_ >= end_) return fail();
    v = *p_++;
    return true;
  }
  // A base-128 integer, most significant group first; false past the end. Overflow of 64 bits
  // is invalid input.
  bool integer(std::uint64_t& v) {
    // Each byte adds seven bits, and a set top bit means more follow: 0x82 0x2C is 2 * 128 + 44 =
    // 300.
    std::uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return fail();
      const std::uint8_t b = *p_++;
      // Tested before the shift, which would silently drop the top seven bits.
      if (r > (UINT64_MAX >> 7)) throw E(E::invalid_input, "integer overflow");
      r = (r << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) {
        v = r;
        return true;
      }
    }
    throw E(E::invalid_input, "integer overflow");
  }
  bool bytes(std::size_t n, const std::uint8_t*& at) {
    // Compares lengths rather than advancing the pointer first, which could leave the range. On
    // success `at` points into the range itself, so it lives only as long as those bytes.
    if (static_cast<std::size_t>(end_ - p_) < n) return fail();
    at = p_;
    p_ += n;
    return true;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* pos() const { return p_; }

 private:
  bool fail() {
    // Moving to the end makes later byte and integer reads fail too, so a failed cursor cannot
    // resume in the middle of a field.
    p_ = end_;
    return false;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

// One LZMA secondary stream: the sections of one kind, across all windows.
struct vcdiff_decoder::secondary {
  lzma_stream stream = LZMA_STREAM_INIT;
  secondary() {
    if (lzma_stream_decoder(&stream, kSecondaryMemoryLimit, 0) != LZMA_OK)
      throw E(E::invalid_input, "cannot start the LZMA secondary decoder");
  }
  ~secondary() { lzma_end(&stream); }

  // Decodes `in` into exactly `size` bytes of `out`.
  void decode(const std::uint8_t* in, std::size_t in_len, window_bytes& out, std::size_t size) {
    out.resize(size);
    stream.next_in = in;
    stream.avail_in = in_len;
    stream.next_out = out.data();
    stream.avail_out = size;
    std::uint8_t spill = 0;
    bool spilling = false;
    // Runs until the input is used up and the section is full. Once the spill byte is in place its
    // free space no longer counts as missing output.
    while (stream.avail_in > 0 || (stream.avail_out > 0 && !spilling)) {
      if (stream.avail_out == 0) {
        // Input left over once the section is full: it may only close the chunk, never add bytes.
        stream.next_out = &spill;
        stream.avail_out = 1;
        spilling = true;
      }
      const std::size_t in_before = stream.avail_in;
      const std::size_t out_before = stream.avail_out;
      const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
      // A byte landing in `spill` means the stream holds more than the declared size.
      if (spilling && stream.avail_out == 0) throw E(E::invalid_input, "secondary section longer than declared");
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK) throw E(E::invalid_input, "corrupt LZMA secondary section (" + std::to_string(ret) + ")");
      // No progress on either side would otherwise loop forever.
      if (stream.avail_in == in_before && stream.avail_out == out_before)
        throw E(E::invalid_input, "LZMA secondary section stops short");
    }
    if (!spilling && stream.avail_out != 0) throw E(E::invalid_input, "LZMA secondary section stops short");
    if (stream.avail_in != 0) throw E(E::invalid_input, "secondary section longer than declared");
  }
};

vcdiff_decoder::vcdiff_decoder(vcdiff_source* source, sink out, std::optional<std::uint64_t> output_limit)
    : source_(source), out_(std::move(out)), output_limit_(output_limit) {}

vcdiff_decoder::~vcdiff_decoder() = default;

void vcdiff_decoder::feed(const std::uint8_t* data, std::size_t size) {
  // Consumed bytes are dropped only when they make up at least half of the buffer, so the bytes
  // moved never outnumber those dropped. It happens before any cursor points into pending_.
  if (pending_pos_ > 0 && pending_pos_ * 2 >= pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_pos_));
    pending_pos_ = 0;
  }
  pending_.insert(pending_.end(), data, data + size);
  for (;;) {
    if (!header_done_) {
      if (!parse_header()) return;
      header_done_ = true;
    }
    // Stopping exactly on a window boundary is the state finish() accepts.
    if (pending_pos_ == pending_.size()) return;
    if (!decode_window()) return;
  }
}

void vcdiff_decoder::finish() {
  if (!header_done_) throw E(E::truncated, "delta ends inside its header");
  if (pending_pos_ != pending_.size()) throw E(E::truncated, "delta ends inside a window");
}

// False means more bytes are needed. pending_pos_ moves only at the end, so the next call parses
// the header again from its first byte.
bool vcdiff_decoder::parse_header() {
  cursor c(pending_.data() + pending_pos_, pending_.size() - pending_pos_);
  const std::uint8_t* magic = nullptr;
  // Refuse a wrong magic as soon as its bytes are there.
  const std::size_t have = std::min<std::size_t>(c.left(), 4);
  if (have > 0 && std::memcmp(c.pos(), kMagic, have) != 0) throw E(E::invalid_input, "not a VCDIFF delta (bad magic)");
  if (!c.bytes(4, magic)) return false;
  std::uint8_t indicator = 0;
  if (!c.byte(indicator)) return false;
  if (indicator & ~(kHdrSecondary | kHdrCodeTable | kHdrAppHeader))
    throw E(E::invalid_input, "unknown header indicator bits");
  if (indicator & kHdrSecondary) {
    std::uint8_t id = 0;
    if (!c.byte(id)) return false;
    if (id == kSecondaryDjw) throw E(E::unsupported, "unavailable secondary compressor: DJW Static Huffman");
    if (id == kSecondaryFgk) throw E(E::unsupported, "unavailable secondary compressor: FGK Adaptive Huffman");
    if (id != kSecondaryLzma) throw E(E::invalid_input, "unknown secondary compressor id " + std::to_string(id));
    has_secondary_ = true;
  }
  if (indicator & kHdrCodeTable) throw E(E::unsupported, "application-defined code tables are not supported");
  if (indicator & kHdrAppHeader) {
    std::uint64_t length = 0;
    if (!c.integer(length)) return false;
    // Checked before waiting for the text, so an absurd length fails at once instead of collecting
    // input.
    if (length > kMaxAppHeader) throw E(E::invalid_input, "application header too large");
    const std::uint8_t* text = nullptr;
    if (!c.bytes(static_cast<std::size_t>(length), text)) return false;
    refuse_compressed_inputs(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  }
  pending_pos_ = static_cast<std::size_t>(c.pos() - pending_.data());
  return true;
}

bool vcdiff_decoder::decode_window() {
  cursor c(pending_.data() + pending_pos_, pending_.size() - pending_pos_);
  std::uint8_t win = 0;
  if (!c.byte(win)) return false;
  if (win & ~(kWinSource | kWinTarget | kWinAdler32)) throw E(E::invalid_input, "unknown window indicator bits");
  if ((win & kWinSource) && (win & kWinTarget)) throw E(E::invalid_input, "window names both a source and a target segment");
  if (win & kWinTarget) throw E(E::unsupported, "windows copying from earlier target data are not supported");
  std::uint64_t seg_len = 0;
  std::uint64_t seg_pos = 0;
  if (win & kWinSource) {
    if (!c.integer(seg_len) || !c.integer(seg_pos)) return false;
    // Keeps seg_pos + address from wrapping when a COPY reads the source, as such addresses are
    // below seg_len.
    if (seg_pos > UINT64_MAX - seg_len) throw E(E::invalid_input, "source segment out of range");
  }
  std::uint64_t enc_len = 0;
  if (!c.integer(enc_len)) return false;
  if (enc_len > kMaxWindowEncoding) throw E(E::invalid_input, "window encoding too large");
  const std::uint8_t* enc = nullptr;
  if (!c.bytes(static_cast<std::size_t>(enc_len), enc)) return false;

  // The whole window is here; anything short from now on is a broken delta.
  cursor w(enc, static_cast<std::size_t>(enc_len));
  std::uint64_t target_len = 0, data_len = 0, inst_len = 0, addr_len = 0;
  std::uint8_t delta_ind = 0;
  if (!w.integer(target_len) || !w.byte(delta_ind) || !w.integer(data_len) || !w.integer(inst_len) ||
      !w.integer(addr_len))
    throw E(E::invalid_input, "window header runs past its encoding");
  if (target_len > kMaxTargetWindow) throw E(E::invalid_input, "target window too large");
  // The three low bits mark the data, instruction and address sections as compressed, in the order
  // of the loop below.
  if (delta_ind & ~0x07) throw E(E::invalid_input, "unknown delta indicator bits");
  if (delta_ind != 0 && !has_secondary_) throw E(E::invalid_input, "compressed section without a secondary compressor");
  const std::uint8_t* adler = nullptr;
  if ((win & kWinAdler32) && !w.bytes(4, adler)) throw E(E::invalid_input, "window header runs past its encoding");
  // Each subtraction follows the check that keeps it from wrapping, and the address section must
  // take exactly the rest: with 10 bytes left, 4 of data and 3 of instructions, it must be 3.
  if (data_len > w.left() || inst_len > w.left() - data_len || addr_len != w.left() - data_len - inst_len)
    throw E(E::invalid_input, "section lengths do not match the window encoding");
  if (!(win & kWinSource) && seg_len != 0) throw E(E::invalid_input, "source segment without a source");
  if (seg_len != 0 && source_ == nullptr) throw E(E::source_error, "the delta needs a source file");
  // Compares with what is left of the limit, never below zero: limit 100 with 90 written allows a
  // window of 10 and refuses 11. It runs before the window is built.
  if (output_limit_ && target_len > *output_limit_ - std::min(*output_limit_, total_out_))
    throw E(E::limit_exceeded, "output is larger than expected");

  const std::uint8_t* raw[3];
  const std::uint64_t lens[3] = {data_len, inst_len, addr_len};
  const std::uint8_t* sec_ptr[3];
  std::size_t sec_len[3];
  for (int k = 0; k < 3; ++k) {
    // Cannot fail, since the lengths were matched to the remaining bytes above.
    w.bytes(static_cast<std::size_t>(lens[k]), raw[k]);
    sec_ptr[k] = raw[k];
    sec_len[k] = static_cast<std::size_t>(lens[k]);
    if (delta_ind & (1u << k)) {
      cursor s(raw[k], sec_len[k]);
      std::uint64_t decoded = 0;
      if (!s.integer(decoded)) throw E(E::invalid_input, "compressed section without its size");
      if (decoded > kMaxSection) throw E(E::invalid_input, "compressed section too large");
      // One decoder for each kind of section, made at its first compressed section and kept for
      // later windows, whose data continues the same stream.
      if (!secondary_[k]) secondary_[k] = std::make_unique<secondary>();
      secondary_[k]->decode(s.pos(), s.left(), sections_[k], static_cast<std::size_t>(decoded));
      sec_ptr[k] = sections_[k].data();
      sec_len[k] = sections_[k].size();
    }
  }

  target_.resize(static_cast<std::size_t>(target_len));
  // Announces the segment to the source before the COPY instructions read from it.
  if (seg_len != 0) source_->window_segment(seg_pos, seg_len);
  run_instructions(sec_ptr[0], sec_len[0], sec_ptr[1], sec_len[1], sec_ptr[2], sec_len[2], seg_len, seg_pos);
  if (adler) {
    // The stored checksum is big-endian.
    const std::uint32_t stored = static_cast<std::uint32_t>(adler[0]) << 24 | static_cast<std::uint32_t>(adler[1]) << 16 |
                                 static_cast<std::uint32_t>(adler[2]) << 8 | adler[3];
    // A window that decodes to other bytes than were encoded: a damaged delta or the wrong source.
    if (adler32(target_.data(), target_.size()) != stored)
      throw E(E::invalid_input, "target window checksum mismatch (damaged delta or wrong source file)");
  }
  // The window counts as consumed only after it passed every check, and before the sink runs.
  pending_pos_ = static_cast<std::size_t>(c.pos() - pending_.data());
  total_out_ += target_len;
  // The sink gets a view of target_, which the next window overwrites.
  if (target_len > 0) out_(target_.data(), target_.size());
  return true;
}

// Addresses run over the source segment followed by the target window: below seg_len they mean the
// source at seg_pos + address, from there on target byte address - seg_len. The three sections are
// read side by side, and both data and addresses must come out exactly used up.
void vcdiff_decoder::run_instructions(const std::uint8_t* data, std::size_t data_len, const std::uint8_t* inst,
                                      std::size_t inst_len, const std::uint8_t* addr, std::size_t addr_len,
                                      std::uint64_t seg_len, std::uint64_t seg_pos) {
  const auto& table = default_table();
  cursor di(data, data_len);
  cursor ii(inst, inst_len);
  cursor ai(addr, addr_len);
  // Both caches start at zero in every window, so a window decodes without the addresses of
  // earlier ones.
  std::uint64_t near[kNear] = {0, 0, 0, 0};
  std::uint64_t same[kSame * 256] = {};
  int next_near = 0;
  std::uint8_t* const tgt = target_.data();
  const std::size_t tgt_len = target_.size();
  std::size_t pos = 0;

  while (ii.left() > 0) {
    std::uint8_t index = 0;
    ii.byte(index);
    const code_entry& entry = table[index];
    // `pos` advances between the halves, so a COPY after an ADD can already refer to the added
    // bytes.
    for (const half* h : {&entry.first, &entry.second}) {
      if (h->type == NOOP) continue;
      std::uint64_t size = h->size;
      if (size == 0 && !ii.integer(size)) throw E(E::invalid_input, "instruction section ends inside a size");
      // `pos` never exceeds tgt_len, so the subtraction cannot wrap; this one check covers the
      // writes of all three instructions.
      if (size > tgt_len - pos) throw E(E::invalid_input, "instruction writes past the target window");
      const std::size_t n = static_cast<std::size_t>(size);
      switch (h->type) {
        case ADD: {
          const std::uint8_t* src = nullptr;
          if (!di.bytes(n, src)) throw E(E::invalid_input, "ADD runs past the data section");
          if (n > 0) std::memcpy(tgt + pos, src, n);
          break;
        }
        case RUN: {
          std::uint8_t b = 0;
          // One data byte serves the whole run, whatever its size.
          if (!di.byte(b)) throw E(E::invalid_input, "RUN runs past the data section");
          if (n > 0) std::memset(tgt + pos, b, n);
          break;
        }
        case COPY: {
          const std::uint64_t here = seg_len + pos;
          std::uint64_t a = 0;
          const int mode = h->mode;
          if (mode < 2 + kNear) {
            std::uint64_t v = 0;
            if (!ai.integer(v)) throw E(E::invalid_input, "address section ends early");
            if (mode == 0) a = v;
            else if (mode == 1) {
              if (v > here) throw E(E::invalid_input, "COPY address out of range");
              // A distance back from the current position: here 1000 and v 40 give address 960.
              a = here - v;
            } else {
              a = near[mode - 2] + v;
              // An unsigned sum smaller than one of its parts has wrapped.
              if (a < v) throw E(E::invalid_input, "COPY address out of range");
            }
          } else {
            std::uint8_t b = 0;
            if (!ai.byte(b)) throw E(E::invalid_input, "address section ends early");
            // The mode picks one of three blocks of 256 and the byte a slot in it: mode 7 with
            // byte 5 reads same[261].
            a = same[(mode - (2 + kNear)) * 256 + b];
          }
          // A COPY may start only at a byte that already exists, which also rules out every COPY
          // while `here` is 0.
          if (a >= here) throw E(E::invalid_input, "COPY address out of range");
          // Both caches are updated for every COPY, whatever its mode. They must stay in step with
          // the encoder's, or later addresses resolve to the wrong place.
          near[next_near] = a;
          next_near = (next_near + 1) % kNear;
          // Address 1000 goes to slot 1000 % 768 = 232, where mode 6 with byte 232 finds it.
          same[a % (kSame * 256)] = a;

          std::size_t done = 0;
          // A COPY may start in the source and run on into the target. With seg_len 100, address
          // 90 and size 30, ten bytes come from the source and twenty from the start of the target
          // window.
          if (a < seg_len) {
            const std::size_t from_source = static_cast<std::size_t>(std::min<std::uint64_t>(size, seg_len - a));
            source_->read(seg_pos + a, tgt + pos, from_source);
            done = from_source;
          }
          if (done < n) {
            // From the target window: may overlap the bytes being written, which repeats them.
            std::size_t t = static_cast<std::size_t>(a + done - seg_len);
            std::uint8_t* d = tgt + pos + done;
            const std::size_t left = n - done;
            if (t + left <= pos + done) {
              std::memcpy(d, tgt + t, left);
            } else {
              // Goes forward a byte at a time, so bytes just written are read again: from t = 8 at
              // position 10, six bytes repeat bytes 8 and 9 three times. A block copy would not
              // give this.
              for (std::size_t k = 0; k < left; ++k) d[k] = tgt[t + k];
            }
          }
          break;
        }
        default:
          break;
      }
      pos += n;
    }
  }
  // Without this, bytes that no instruction wrote would reach the sink.
  if (pos != tgt_len) throw E(E::invalid_input, "instructions do not fill the target window");
  if (di.left() != 0 || ai.left() != 0) throw E(E::invalid_input, "sections hold unused bytes");
}

}  // namespace qorv::pipeline
