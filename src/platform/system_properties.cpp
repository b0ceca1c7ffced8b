/*
 * Answers property lookups from the environment; the buffer is emptied before the name is checked,
 * so a null name also leaves an empty string, and values over 91 characters are cut.
 */
#include "platform/system_properties.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int __system_property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  if (name == nullptr) return 0;
  std::string key(name);
  for (char& c : key)
    c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* found = std::getenv(key.c_str());
  if (found == nullptr) return 0;
  const size_t length = std::min(std::strlen(found), static_cast<size_t>(PROP_VALUE_MAX - 1));
  std::memcpy(value, found, length);
  value[length] = '\0';
  return static_cast<int>(length);
}
