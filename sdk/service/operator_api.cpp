/*
 * Builds request signatures and takes replies apart. The typed lookups all go through one member
 * lookup that answers with a null value instead of failing, so a chain of lookups over a malformed
 * reply ends in a default. Apart from that null value nothing is kept between calls; the random
 * seed belongs to the caller.
 */
#include "sdk/service/operator_api.h"

#include <json/reader.h>
#include <json/writer.h>

#include <climits>

#include "base/gdigest.h"
#include "base/json_text.h"
#include "base/timeutil.h"
#include "platform/os/systime.h"

namespace operator_api {

bool Sign(std::string_view appKey, std::string_view appSecret, uint32_t nonce, uint32_t unixSeconds,
          SignedHeaders* out) {
  if (appKey.empty() || appSecret.empty()) return false;
  SignedHeaders h;
  h.appkey = std::string(appKey);
  h.nonce = std::to_string(nonce);
  h.timestamp = std::to_string(unixSeconds);
  GDigest digest(GDigest::Sha1);
  // A 40-byte secret counts with its first 32 bytes, a 10-byte one with all 10. Nonce and time
  // follow without a separator, as the very texts stored for the headers.
  digest.Update(int32_t(appSecret.size() < 32 ? appSecret.size() : 32), appSecret.data());
  digest.Update(int32_t(h.nonce.size()), h.nonce.data());
  digest.Update(int32_t(h.timestamp.size()), h.timestamp.data());
  h.signature = std::string(digest.Final().ToHex().View());
  *out = std::move(h);
  return true;
}

uint32_t UnixTimeNow() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return uint32_t(SystemTimeToUnixTime(now));
}

// Seed 1 becomes 2745024, whose bits from 16 up give 41. The seed is written back, so threads
// sharing one need a lock.
int32_t NextRand(uint32_t* seed) {
  *seed = *seed * 214013u + 2531011u;
  return int32_t((*seed >> 16) & 0x7fff);
}

bool ParseJson(std::string_view text, Json::Value* root) { return json_text::Parse(text, root); }

const Json::Value& ObjectMember(const Json::Value& parent, const char* name) {
  static const Json::Value kNull;
  if (!parent.isObject()) return kNull;
  const Json::Value* v = parent.find(name, name + std::char_traits<char>::length(name));
  // A found member is a reference into parent and lasts no longer than it.
  return v ? *v : kNull;
}

bool IntMember(const Json::Value& parent, const char* name, int64_t* out) {
  const Json::Value& v = ObjectMember(parent, name);
  if (!v.isInt64()) return false;
  *out = v.asInt64();
  return true;
}

bool TextMember(const Json::Value& parent, const char* name, std::string* out) {
  const Json::Value& v = ObjectMember(parent, name);
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

std::string TextOr(const Json::Value& parent, const char* name, const std::string& fallback) {
  std::string s;
  return TextMember(parent, name, &s) ? s : fallback;
}

int32_t ReadReply(std::string_view body, Json::Value* root, GString* lastError) {
  if (body.empty()) {
    *root = Json::Value();
    return 404;
  }
  if (!ParseJson(body, root) || !root->isObject()) return 0;
  int64_t code = 0;
  // Without the range check a code of 4294967496 would be cut to 200 and pass for success.
  if (!IntMember(*root, "code", &code) || code < INT32_MIN || code > INT32_MAX) code = 0;
  *lastError = GString::FromUtf8(TextOr(*root, "message"));
  return int32_t(code);
}

std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

}  // namespace operator_api
