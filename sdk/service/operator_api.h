// The operator's web API: the four signed request headers and the reply
// envelope {"code", "message", "data"}. Shared by the SDK's live client and
// the upload library; no network code here, so both link it as they are.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/gstring.h"

namespace operator_api {

struct SignedHeaders {
  std::string appkey;
  std::string nonce;
  std::string timestamp;
  std::string signature;  // 40 lower-case hexadecimal digits
};

// The secret's first 32 bytes (all of it when shorter) are hashed with the
// nonce and time texts. False, out untouched, when key or secret is empty.
bool Sign(std::string_view appKey, std::string_view appSecret, uint32_t nonce, uint32_t unixSeconds,
          SignedHeaders* out);

// Sets the four headers in their order on a request (anything with
// SetHeader(GString, GString) -> bool). True only when all four were taken:
// a key with a line break is refused by the request, and then nothing may go
// out. The key is ANSI text, as the original reads its bytes.
template <class Request>
bool SetSignedHeaders(Request& request, const SignedHeaders& h) {
  auto ansi = [](const std::string& s) { return GString(s.data(), int32_t(s.size()), 0); };
  return request.SetHeader(u"Appkey", ansi(h.appkey)) && request.SetHeader(u"Nonce", ansi(h.nonce)) &&
         request.SetHeader(u"Timestamp", ansi(h.timestamp)) &&
         request.SetHeader(u"Signature", ansi(h.signature));
}

// UTC seconds since 1970, low 32 bits.
uint32_t UnixTimeNow();

// The C runtime's rand over a caller-held seed: 0..32767.
int32_t NextRand(uint32_t* seed);

// Parses JSON text; false (root null) when it does not parse. Never throws.
bool ParseJson(std::string_view text, Json::Value* root);

// Members read only with their type: another type, or a parent that is not
// an object, reads as absent.
bool IntMember(const Json::Value& parent, const char* name, int64_t* out);
bool TextMember(const Json::Value& parent, const char* name, std::string* out);
std::string TextOr(const Json::Value& parent, const char* name, const std::string& fallback = {});
const Json::Value& ObjectMember(const Json::Value& parent, const char* name);

// The live client's reply reader: an empty body reads 404; a JSON object
// gives its integer "code" (0 when absent or of another type) and sets
// lastError to its "message" ("" when absent or not a text); anything else
// reads 0 and leaves lastError alone.
int32_t ReadReply(std::string_view body, Json::Value* root, GString* lastError);

// Compact JSON with one line break at the end.
std::string WriteCompact(const Json::Value& value);

}  // namespace operator_api
