// The relay player's external-interface XML on any text: the movie's
// reports (invokes) and its answers (values). Nothing may throw or read out
// of bounds, and what the encoder writes reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/flash/flash.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void Exercise(const std::u16string& xml) {
  std::u16string name;
  std::vector<flash::Value> args;
  if (flash::ParseInvoke(xml, name, args)) {
    // Strings, booleans and nulls survive a round trip exactly; numbers are
    // written as floats, so only their kind is compared.
    std::u16string again;
    std::vector<flash::Value> back;
    Check(flash::ParseInvoke(flash::EncodeInvoke(name, args), again, back));
    Check(again == name && back.size() == args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      Check(back[i].kind == args[i].kind);
      if (args[i].kind == flash::Value::Kind::String) Check(back[i].text == args[i].text);
      if (args[i].kind == flash::Value::Kind::Boolean) Check(back[i].boolean == args[i].boolean);
    }
  }
  flash::ParseValue(xml);
  flash::UnescapeXml(xml);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // As ASCII-widened text (the parser's own alphabet), and as raw UTF-16 units.
  Exercise(std::u16string(data, data + size));
  Exercise(std::u16string(reinterpret_cast<const char16_t*>(data), size / 2));
  return 0;
}
