/*
 * Holds the name rules of the file system: which host names stay out of the device's view, case
 * folding for index keys, Win32-style wildcard matching and the characters a name may not hold.
 * Names are folded once, then compared as plain code units.
 */
#include "platform/sim/fs/fs_impl.h"

namespace sim {

bool hiddenOnDevice(const std::u16string& folded) {
  // Compared after folding, so .DevEmu-attrs is hidden as well.
  return folded == u".keep" || folded.rfind(u".devemu", 0) == 0;
}

std::u16string foldName(const std::u16string& s) {
  std::u16string r = s;
  for (auto& c : r) {
    // Folds A to Z and the Latin-1 capitals 0xC0 to 0xDE except 0xD7, for example 0xC4 to 0xE4;
    // other characters stay as they are.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c = static_cast<char16_t>(c + 32);
  }
  return r;
}

static bool globMatch(const std::u16string& p, const std::u16string& n) {
  size_t pi = 0, ni = 0, star = std::u16string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      // star and mark hold the latest * and where it began. On a mismatch the star swallows one
      // more name character and matching resumes after it.
      star = pi++;
      mark = ni;
    } else if (star != std::u16string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

// Both already folded.
bool matchFolded(const std::u16string& p, const std::u16string& n) {
  if (globMatch(p, n)) return true;
  bool nameHasDot = n.find(u'.') != std::u16string::npos;
  // "X.*" also matches "X" without an extension, so "*.*" matches every name.
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, u".*") == 0 && !nameHasDot)
    return globMatch(p.substr(0, p.size() - 2), n);
  // "X." matches "X" when it has no extension.
  if (p.size() >= 1 && p.back() == u'.' && !nameHasDot) return globMatch(p.substr(0, p.size() - 1), n);
  return false;
}

bool matchWildcard(const std::u16string& pattern, const std::u16string& name) {
  return matchFolded(foldName(pattern), foldName(name));
}

bool badNameChar(char16_t c, bool wildcardOk) {
  if (c < 32) return true;
  switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'/': case u'|':
      return true;
    case u'*': case u'?':
      return !wildcardOk;
    default:
      return false;
  }
}

}  // namespace sim
