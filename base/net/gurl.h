// GUrl: a URL split into its parts, with the query as a list of name/value
// pairs, percent-encoding and decoding (with code-page detection), default
// ports of the schemes the suite uses, and the split of the host into a
// sub-domain part and a registrable domain.
#pragma once

#include <cstdint>

#include "base/gringarray.h"
#include "base/gstring.h"

// One name/value pair of a query, a form or a header list.
struct GNameValue {
  GString name;
  GString value;
};

class GUrl {
 public:
  // Characters left as they are besides ASCII letters and digits.
  static constexpr const char* kPathSafe = "/:@-._~!$&'()*+,;=";
  static constexpr const char* kQuerySafe = "/?:@-._~!$&'()*+,;=";
  // Form names and values: the query set without '&', '=' and '+', which a
  // form decoder reads as separators and as a blank.
  static constexpr const char* kFormSafe = "/?:@-._~!$'()*,;";

  GUrl();
  explicit GUrl(const GString& text);  // Parse(text, decode = true)
  ~GUrl();

  void Clear();

  // Fills the parts from the text. False, with every part empty, when the
  // text is not a URL that can be used: a port that is not a decimal number
  // up to 65535, or an unclosed '[' around an IPv6 host.
  bool Parse(GString text, bool decode);

  // The port, or the default port of the scheme when none was given.
  uint16_t GetPort() const;

  // Empty name: empties the list. A pair of that name (any case) gets the
  // value, or goes when the value is empty; else a new pair is appended.
  void SetQueryParam(const GString& name, const GString& value);
  // "name=value" pairs joined by '&', as they stand (not encoded).
  GString GetQueryText() const;

  // The target of an HTTP request line: path, ";" params, "?" query and "#"
  // fragment, each converted to the URL's code page and percent-encoded.
  // Escapes already in the parts ('%' and two hexadecimal digits) are kept,
  // so a URL given in its encoded form is sent as it was given.
  GBuffer GetRequestTarget() const;

  // Appends the bytes to out; bytes that are neither ASCII letters or digits
  // nor in the safe set become '%' and two upper-case hexadecimal digits.
  static void PercentEncode(GBuffer& out, const char* bytes, int32_t length, const char* safe);
  // The text in UTF-8, percent-encoded with the form set.
  static GBuffer EncodeFormValue(const GString& text);
  // Decodes "%XX" escapes. The escaped bytes are read in the first of UTF-8,
  // GB18030, Big5 and HZ in which all of them are valid; that code page is
  // reported in *codePage. When none fits the text comes back undecoded and
  // the code page reported is UTF-8. Characters outside ASCII in the text
  // stay as they are; the result ends at a decoded zero byte.
  static GString PercentDecode(const GString& text, int32_t* codePage);

  // Parts, in the order of the record. port 0 = none given; codePage is the
  // code page in which path, params, query and fragment are encoded.
  GString m_scheme;
  GString m_subDomain;
  GString m_domain;
  GString m_host;  // an IPv6 host without its brackets
  GString m_user;
  GString m_password;
  uint16_t m_port = 0;
  int32_t m_codePage = 65001;
  GString m_path;
  GString m_fileName;
  GString m_params;
  GString m_fragment;
  GRingArray<GNameValue> m_query;

 private:
  void ParsePath(const std::u16string& part, bool decode);
  void SplitHost();
  GString Decoded(const std::u16string& text, bool decode);
};
