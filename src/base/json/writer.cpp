#include "base/json/writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "base/json/detail/escape.h"
#include "base/json/thread_caches.h"
#include "base/json/value.h"

namespace corvane::json {
namespace {

using detail::EscapeBodyTo;
using detail::EscapedBound;
using detail::EscapeTo;
using detail::kChunkBytes;

// Longest double text: sign, 17 digits, point, up to 6 leading fraction zeros or an
// exponent of 4 characters.
constexpr size_t kDoubleBound = 40;

char* FormatDouble(char* dst, double value) {
  if (!std::isfinite(value)) {
    *dst = '0';
    return dst + 1;
  }
  const double abs = std::fabs(value);
  if (abs == 0 && std::signbit(value)) {
    // "-0" would read back as the integer 0: the fraction keeps it a negative double.
    std::memcpy(dst, "-0.0", 4);
    return dst + 4;
  }
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    char* const end =
        std::to_chars(dst, dst + kDoubleBound, value, std::chars_format::scientific).ptr;
    // "1e-07" -> "1e-7"; "1e+21" stays.
    if (end - dst >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      return end - 1;
    }
    return end;
  }
  return std::to_chars(dst, dst + kDoubleBound, value, std::chars_format::fixed).ptr;
}

// Texts at least this long are returned with spare capacity for Document::kPadding.
constexpr size_t kPadFrom = 4096;

// Scratch buffers larger than this are freed rather than kept for the thread: what a large
// text took is given back once it is written.
constexpr size_t kMaxCachedBuffer = size_t{1} << 20;

struct BufferCache {
  std::string buffer;
  ~BufferCache() { alive = false; }
  static thread_local bool alive;  // false once the thread's cache is destroyed
};
thread_local bool BufferCache::alive = true;
thread_local BufferCache buffer_cache;

// Keeps `buffer` for the thread's next writer when it is larger than the one kept and not
// too large to keep; its pages are in memory already.
void Recycle(std::string&& buffer) {
  if (BufferCache::alive && buffer.size() <= kMaxCachedBuffer &&
      buffer.size() > buffer_cache.buffer.size()) {
    buffer_cache.buffer = std::move(buffer);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view value) {
  if (value.size() <= kChunkBytes) {
    const size_t old = out.size();
    out.resize(old + EscapedBound(value.size()));
    char* const end = EscapeTo(out.data() + old, value);
    out.resize(static_cast<size_t>(end - out.data()));
    return;
  }
  out.reserve(out.size() + value.size() + 2);
  out.push_back('"');
  for (size_t from = 0; from < value.size();) {
    const size_t to = detail::ChunkEnd(value, from, kChunkBytes);
    const size_t old = out.size();
    out.resize(old + EscapedBound(to - from));
    char* const end = EscapeBodyTo(out.data() + old, value.substr(from, to - from));
    out.resize(static_cast<size_t>(end - out.data()));
    from = to;
  }
  out.push_back('"');
}

void AppendDouble(std::string& out, double value) {
  char buf[kDoubleBound];
  out.append(buf, FormatDouble(buf, value));
}

Writer::Writer(Format format) : format_(format) {
  if (BufferCache::alive) buf_ = std::move(buffer_cache.buffer);
}

Writer::~Writer() { Recycle(std::move(buf_)); }

void ReleaseThreadWriterBuffer() {
  if (BufferCache::alive) std::string().swap(buffer_cache.buffer);
}

namespace {

// Asks for huge pages under a large buffer before it is first written: a text of tens of
// megabytes (a plan with rendered files) otherwise spends most of its time in the kernel
// faulting in 4 KiB pages one by one.
void AdviseHugePages(char* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  // Only a hint: without it the pages are ordinary ones.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void Writer::Grow(size_t n) {
  // Each growth copies all that is written into fresh pages. Past the size that the thread
  // keeps, the room grows four-fold so that a text of tens of megabytes is copied once or
  // twice rather than at every doubling; room never written takes no memory.
  const size_t factor = buf_.size() >= kMaxCachedBuffer ? 4 : 2;
  GrowTo(std::max({buf_.size() * factor, len_ + n, size_t{256}}));
}

void Writer::GrowTo(size_t size) {
  // Only the first len_ bytes are written text; the rest is scratch, neither copied nor
  // cleared (copying it would fault in every page of both buffers).
  std::string bigger;
#if defined(__cpp_lib_string_resize_and_overwrite)
  bigger.resize_and_overwrite(size, [&](char* p, size_t k) {
    AdviseHugePages(p, k);
    std::memcpy(p, buf_.data(), len_);
    return k;
  });
#else
  bigger.resize(size);
  std::memcpy(bigger.data(), buf_.data(), len_);
#endif
  buf_.swap(bigger);
  Recycle(std::move(bigger));
}

void Writer::Expect(size_t bytes) {
  // With the padding Take hands a large text over with, so that it is not copied either.
  const size_t size = len_ + bytes + Document::kPadding;
  if (size > buf_.size()) GrowTo(size);
}

inline char* Writer::Reserve(size_t n) {
  if (buf_.size() - len_ < n) Grow(n);
  return buf_.data() + len_;
}

inline void Writer::Put(char c) {
  *Reserve(1) = c;
  ++len_;
}

inline void Writer::Put(std::string_view s) {
  std::memcpy(Reserve(s.size()), s.data(), s.size());
  len_ += s.size();
}

inline void Writer::PutQuoted(std::string_view s) {
  if (s.size() <= kChunkBytes) {
    char* const start = Reserve(EscapedBound(s.size()));
    len_ += static_cast<size_t>(EscapeTo(start, s) - start);
    return;
  }
  Reserve(s.size() + 2);
  Put('"');
  PutEscaped(s);
  Put('"');
}

void Writer::PutEscaped(std::string_view s) {
  for (size_t from = 0; from < s.size();) {
    const size_t to = detail::ChunkEnd(s, from, kChunkBytes);
    char* const start = Reserve(EscapedBound(to - from));
    len_ += static_cast<size_t>(EscapeBodyTo(start, s.substr(from, to - from)) - start);
    from = to;
  }
}

void Writer::NewLine() {
  const size_t n = 1 + static_cast<size_t>(depth_) * 2;
  char* p = Reserve(n);
  *p = '\n';
  std::memset(p + 1, ' ', n - 1);
  len_ += n;
}

inline void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) Put(',');
  if (format_ == Format::kIndent && depth_ > 0) NewLine();
}

void Writer::BeginObject() {
  BeforeValue();
  Put('{');
  ++depth_;
  need_comma_ = false;
}

void Writer::EndObject() {
  --depth_;
  if (format_ == Format::kIndent && need_comma_) NewLine();
  Put('}');
  need_comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  Put('[');
  ++depth_;
  need_comma_ = false;
}

void Writer::EndArray() {
  --depth_;
  if (format_ == Format::kIndent && need_comma_) NewLine();
  Put(']');
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  if (need_comma_) Put(',');
  if (format_ == Format::kIndent) NewLine();
  PutQuoted(key);
  if (format_ == Format::kIndent) {
    Put(std::string_view(": "));
  } else {
    Put(':');
  }
  need_comma_ = false;
  after_key_ = true;
}

TextMask::TextMask(std::vector<std::string_view> texts, std::string_view with)
    : texts_(std::move(texts)), with_(with) {
  std::ranges::sort(texts_, std::less<>(), [](std::string_view t) { return t.data(); });
}

bool TextMask::Masks(std::string_view text) const {
  const auto same = std::ranges::equal_range(texts_, text.data(), std::less<>(),
                                             [](std::string_view t) { return t.data(); });
  return std::ranges::any_of(same, [&](std::string_view t) { return t.size() == text.size(); });
}

void Writer::String(std::string_view value) {
  if (mask_ != nullptr && mask_->Masks(value)) value = mask_->with();
  BeforeValue();
  PutQuoted(value);
  need_comma_ = true;
}

namespace {

// Texts shorter than this are copied in by SharedRaw (and by SharedString under
// ShareLongStrings): a piece of their own would cost more than the copy.
constexpr size_t kSpliceFrom = size_t{64} << 10;

}  // namespace

void Writer::SharedString(std::shared_ptr<const std::string> text) {
  SharedString(base::SharedText(std::move(text)));
}

void Writer::SharedString(const base::SharedText& text) {
  if (text.empty()) {
    String(std::string_view());
    return;
  }
  BeforeValue();
  need_comma_ = true;
  if (share_long_strings_ && format_ == Format::kCompact && text.size() >= kSpliceFrom) {
    // Its escaped size is counted once; the piece is escaped as it is written out.
    if (!long_piece_ || long_piece_->shared().identity() != text.identity()) {
      long_piece_ = Piece::Quoted(text);
    }
    splices_.emplace_back(len_, *long_piece_);
    return;
  }
  if (text.identity() == shared_.identity()) {
    // Written before in this text and only appended to since: the same escaped bytes.
    char* const dst = Reserve(shared_len_);
    std::memcpy(dst, buf_.data() + shared_at_, shared_len_);
    len_ += shared_len_;
    return;
  }
  shared_at_ = len_;
  if (text.source() == nullptr) {
    PutQuoted(text.str());
  } else {
    PutQuotedParts(text);
  }
  shared_len_ = len_ - shared_at_;
  shared_ = text;
}

void Writer::PutQuotedParts(const base::SharedText& text) {
  Reserve(text.size() + 2);
  Put('"');
  text.ForEachPart([&](std::string_view part) { PutEscaped(part); });
  Put('"');
}

void Writer::Int(int64_t value) {
  BeforeValue();
  char* const p = Reserve(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, value).ptr - p);
  need_comma_ = true;
}

void Writer::Uint(uint64_t value) {
  BeforeValue();
  char* const p = Reserve(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, value).ptr - p);
  need_comma_ = true;
}

void Writer::Double(double value) {
  BeforeValue();
  char* const p = Reserve(kDoubleBound);
  len_ += static_cast<size_t>(FormatDouble(p, value) - p);
  need_comma_ = true;
}

void Writer::Bool(bool value) {
  BeforeValue();
  Put(value ? std::string_view("true") : std::string_view("false"));
  need_comma_ = true;
}

void Writer::Null() {
  BeforeValue();
  Put(std::string_view("null"));
  need_comma_ = true;
}

void Writer::Raw(std::string_view compact_json) {
  if (compact_json.empty()) {
    Null();
    return;
  }
  BeforeValue();
  need_comma_ = true;
  if (format_ == Format::kCompact) {
    Put(compact_json);
    return;
  }
  // Compact text has white space only inside strings, so the layout can be redone by a
  // walk that skips over strings.
  const int base = depth_;
  const size_t n = compact_json.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = compact_json[i];
    switch (c) {
      case '"': {
        const size_t start = i++;
        while (i < n && compact_json[i] != '"') i += compact_json[i] == '\\' ? 2 : 1;
        Put(compact_json.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        Put(c);
        if (i + 1 < n && (compact_json[i + 1] == '}' || compact_json[i + 1] == ']')) {
          Put(compact_json[++i]);
        } else {
          ++depth_;
          NewLine();
        }
        break;
      case '}':
      case ']':
        --depth_;
        NewLine();
        Put(c);
        break;
      case ',':
        Put(',');
        NewLine();
        break;
      case ':':
        Put(std::string_view(": "));
        break;
      default:
        Put(c);
    }
  }
  depth_ = base;
}

void Writer::SharedRaw(std::shared_ptr<const std::string> compact_json) {
  if (!compact_json || format_ != Format::kCompact || compact_json->size() < kSpliceFrom) {
    Raw(compact_json ? std::string_view(*compact_json) : std::string_view());
    return;
  }
  BeforeValue();
  need_comma_ = true;
  splices_.emplace_back(len_, Piece(std::move(compact_json)));
}

std::string Writer::Take() {
  // Spare capacity lets Document::Parse read a large text in place; a small one is
  // cheap to copy and stays in the string's own storage. A buffer too large to be kept
  // for the thread is handed over whole instead of copied.
  std::string text;
  if (!splices_.empty()) {
    size_t total = len_;
    for (const auto& [at, piece] : splices_) total += piece.size();
    text.reserve(total + Document::kPadding);
    size_t from = 0;
    for (const auto& [at, piece] : splices_) {
      text.append(buf_.data() + from, at - from);
      piece.AppendTo(text);
      from = at;
    }
    text.append(buf_.data() + from, len_ - from);
  } else if (buf_.size() > kMaxCachedBuffer && buf_.size() >= len_ + Document::kPadding) {
    buf_.resize(len_);
    text = std::move(buf_);
    buf_ = std::string();
  } else {
    if (len_ >= kPadFrom) text.reserve(len_ + Document::kPadding);
    text.assign(buf_.data(), len_);
  }
  Reset();
  return text;
}

std::vector<Piece> Writer::TakePieces() {
  std::vector<Piece> pieces;
  if (splices_.empty()) {
    pieces.emplace_back(std::make_shared<const std::string>(Take()));
    return pieces;
  }
  // The runs written between the texts left where they lie, each a text of its own.
  size_t from = 0;
  auto run = [&](size_t to) {
    if (to > from)
      pieces.emplace_back(std::make_shared<const std::string>(buf_.data() + from, to - from));
    from = to;
  };
  for (auto& [at, piece] : splices_) {
    run(at);
    pieces.push_back(std::move(piece));
  }
  run(len_);
  Reset();
  return pieces;
}

void Writer::Reset() {
  len_ = 0;
  depth_ = 0;
  need_comma_ = false;
  after_key_ = false;
  shared_ = base::SharedText();
  long_piece_.reset();
  splices_.clear();
}

}  // namespace corvane::json
