// The external-interface XML both ways. Texts and names are escaped, so a
// path holding '<', '&' or a quote stays one string argument.
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/flash/flash.h"

namespace flash {
namespace {

// Each UTF-16 unit gives exactly one char. A unit outside ASCII becomes '?', which ends a number
// for strtod or strtoul instead of passing as a digit.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 128 ? char(c) : '?');
  return out;
}

std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Skips spaces from pos.
void SkipSpace(const std::u16string& xml, size_t& pos) {
  while (pos < xml.size() && (xml[pos] == u' ' || xml[pos] == u'\t' || xml[pos] == u'\r' || xml[pos] == u'\n')) ++pos;
}

// Leading spaces are skipped even when the token does not match, but the token itself is passed
// only on a match, so callers can try several tokens in turn from the same pos. SkipSpace stops at
// the end of the text, so compare never gets a start beyond it.
bool Consume(const std::u16string& xml, size_t& pos, const std::u16string& token) {
  SkipSpace(xml, pos);
  if (xml.compare(pos, token.size(), token) != 0) return false;
  pos += token.size();
  return true;
}

// Reads one value element at pos.
bool ReadValue(const std::u16string& xml, size_t& pos, Value& value) {
  SkipSpace(xml, pos);
  if (Consume(xml, pos, u"<true/>")) { value = Value::Boolean(true); return true; }
  if (Consume(xml, pos, u"<false/>")) { value = Value::Boolean(false); return true; }
  if (Consume(xml, pos, u"<null/>") || Consume(xml, pos, u"<undefined/>")) { value = Value(); return true; }
  for (auto [open, close, kind] : {std::tuple{u"<number>", u"</number>", Value::Kind::Number},
                                   std::tuple{u"<string>", u"</string>", Value::Kind::String}}) {
    // The opening tag is tried on a copy, so pos moves only once the whole element has been read.
    // Spaces after the opening tag belong to the content and are kept.
    size_t at = pos;
    if (!Consume(xml, at, open)) continue;
    size_t end = xml.find(close, at);
    if (end == std::u16string::npos) return false;
    std::u16string inner = UnescapeXml(xml.substr(at, end - at));
    if (kind == Value::Kind::Number) {
      std::string text = Narrow(inner);
      char* stop = nullptr;
      double number = std::strtod(text.c_str(), &stop);
      // strtod takes the longest numeric start, so "12abc" gives 12. Text with no number at its
      // start gives an empty Value, yet the element still counts as read.
      value = (stop && stop != text.c_str()) ? Value::Number(number) : Value();
    } else {
      value = Value::String(inner);
    }
    pos = end + std::u16string(close).size();
    return true;
  }
  if (Consume(xml, pos, u"<string/>")) { value = Value::String(u""); return true; }
  return false;
}

}  // namespace

// Both kinds of quote are escaped because EncodeInvoke puts the result inside a quoted attribute
// as well as between tags.
std::u16string EscapeXml(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'&': out += u"&amp;"; break;
      case u'\'': out += u"&apos;"; break;
      case u'"': out += u"&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Works in one pass and does not look again at what it has produced, so "&amp;lt;" becomes the
// text "&lt;" and not "<". An '&' that starts no known entity is copied as it stands.
std::u16string UnescapeXml(const std::u16string& text) {
  static const std::pair<const char16_t*, char16_t> kEntities[] = {
      {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&amp;", u'&'}, {u"&apos;", u'\''}, {u"&quot;", u'"'}};
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == u'&') {
      for (auto& [entity, c] : kEntities) {
        std::u16string e(entity);
        if (text.compare(i, e.size(), e) == 0) {
          out.push_back(c);
          i += e.size();
          done = true;
          break;
        }
      }
      if (!done && i + 2 < text.size() && text[i + 1] == u'#') {
        size_t semi = text.find(u';', i);
        // The semicolon must lie within ten units of the '&', so a stray "&#" does not swallow
        // distant text. For "&#x41;" the digits are "x41"; the x is stepped over and base 16 gives
        // 0x41, 'A'.
        if (semi != std::u16string::npos && semi - i <= 10) {
          std::string digits = Narrow(text.substr(i + 2, semi - i - 2));
          bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
          char* stop = nullptr;
          unsigned long code = std::strtoul(digits.c_str() + (hex ? 1 : 0), &stop, hex ? 16 : 10);
          // The whole text up to the semicolon must be digits, and the code must fit one UTF-16
          // unit. An empty number gives 0 and is refused, and a refused reference stays in the
          // output literally.
          if (stop && *stop == 0 && code > 0 && code < 0xFFFF) {
            out.push_back(char16_t(code));
            i = semi + 1;
            done = true;
          }
        }
      }
    }
    if (!done) out.push_back(text[i++]);
  }
  return out;
}

std::u16string EncodeValue(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Number: {
      std::ostringstream text;
      // The stream writes six significant digits by default, so 1234567 goes out as 1.23457e+06.
      text << float(value.number);
      return u"<number>" + Widen(text.str()) + u"</number>";
    }
    case Value::Kind::String: return u"<string>" + EscapeXml(value.text) + u"</string>";
    case Value::Kind::Boolean: return value.boolean ? u"<true/>" : u"<false/>";
    default: return u"<null/>";
  }
}

std::u16string EncodeInvoke(const std::u16string& name, const std::vector<Value>& args) {
  std::u16string xml = u"<invoke name='" + EscapeXml(name) + u"' returntype='xml'>";
  if (!args.empty()) {
    xml += u"<arguments>";
    for (const Value& arg : args) xml += EncodeValue(arg);
    xml += u"</arguments>";
  }
  return xml + u"</invoke>";
}

// Accepts what EncodeInvoke writes, with either kind of quote around the name. The name must be
// the first attribute; later ones are skipped unread. Both outputs are cleared at the start, but a
// failure further on can leave the name and the first arguments filled in, so use them only when
// the result is true.
bool ParseInvoke(const std::u16string& xml, std::u16string& name, std::vector<Value>& args) {
  name.clear();
  args.clear();
  size_t pos = 0;
  if (!Consume(xml, pos, u"<invoke")) return false;
  if (!Consume(xml, pos, u"name=")) return false;
  if (pos >= xml.size() || (xml[pos] != u'\'' && xml[pos] != u'"')) return false;
  char16_t quote = xml[pos++];
  size_t end = xml.find(quote, pos);
  if (end == std::u16string::npos) return false;
  name = UnescapeXml(xml.substr(pos, end - pos));
  size_t close = xml.find(u'>', end);
  if (close == std::u16string::npos) return false;
  pos = close + 1;
  // The '>' was searched for from the closing quote onward, so there is always a character before
  // it to look at.
  if (xml[close - 1] == u'/') return true;  // <invoke .../>
  if (Consume(xml, pos, u"<arguments>")) {
    for (;;) {
      size_t at = pos;
      if (Consume(xml, at, u"</arguments>")) { pos = at; break; }
      Value value;
      if (!ReadValue(xml, pos, value)) return false;
      args.push_back(std::move(value));
    }
  }
  return Consume(xml, pos, u"</invoke>");
}

// Text that cannot be read gives the same empty Value as "<null/>", and anything after the first
// element is ignored.
Value ParseValue(const std::u16string& xml) {
  size_t pos = 0;
  Value value;
  if (!ReadValue(xml, pos, value)) return Value();
  return value;
}

}  // namespace flash
