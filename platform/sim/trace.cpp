/*
 * Builds one ordered JSON record per call, writes it as a line to the shared sink, and keeps a
 * copy in memory when asked. Also converts strings between UTF-16 and UTF-8 for records.
 */
#include "platform/sim/trace.h"

#include <nlohmann/json.hpp>

#include "platform/sim/device.h"

namespace sim {

Trace::Trace(Device& dev) : dev_(dev) {}
Trace::~Trace() = default;
void Trace::clear() { records_.clear(); }

void Trace::record(const std::string& call, json args, json ret) {
  if (!wanted()) return;  // nobody reads it: build nothing
  SimThread* t = currentThread();
  // After a power cut the device's threads only unwind: nothing they do happens.
  if (t && t->dev == &dev_ && dev_.powerCut()) return;
  json r;
  r["t"] = dev_.now();
  if (t && t->dev == &dev_) {
    r["proc"] = t->proc ? t->proc->nameUtf8() : std::string("?");
    r["tid"] = t->tid;
  } else {
    r["proc"] = "operator";
    r["tid"] = 0;
  }
  r["call"] = call;
  // Arguments are flattened into the record next to t, proc and tid; args that are not a JSON
  // object are dropped.
  if (args.is_object())
    for (auto& [k, v] : args.items()) r[k] = v;
  r["ret"] = std::move(ret);
  if (out_) {
    *out_ << r.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    out_->flush();
  }
  if (keep_) records_.push_back(std::move(r));
}

std::vector<json> Trace::find(const std::string& call) const {
  std::vector<json> v;
  for (auto& r : records_)
    if (r["call"] == call) v.push_back(r);
  return v;
}

std::string utf8(const char16_t* s) { return s ? utf8(std::u16string(s)) : std::string(); }

std::string utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate followed by a low one combines into one code point: D83D DE00 gives
    // 0x1F600, written as four bytes. An unpaired surrogate is written as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    int n;
    if (b < 0x80) { c = b; n = 1; }
    else if ((b >> 5) == 6) { c = b & 0x1F; n = 2; }
    else if ((b >> 4) == 14) { c = b & 0x0F; n = 3; }
    else if ((b >> 3) == 30) { c = b & 0x07; n = 4; }
    else { out += u'\uFFFD'; ++i; continue; }
    // A sequence cut off by the end of the string becomes one U+FFFD and stops decoding. Only the
    // low six bits of each following byte are taken.
    if (i + n > s.size()) { out += u'\uFFFD'; break; }
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace sim
