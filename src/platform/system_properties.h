// System properties. On a phone these are the property service's; here a property is the
// environment variable of its name in upper case with dots as underscores:
// vendor.orvanta.dl_cameramode is VENDOR_ORVANTA_DL_CAMERAMODE.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROP_VALUE_MAX 92

// Writes the value (at most PROP_VALUE_MAX - 1 characters and a NUL) and returns its length;
// an unset property gives the empty string and 0.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif
