// The calls that the test-only libion.so offers its companion libion_mtk.so.
#pragma once

#include <cstddef>

#include "platform/vpu_library.h"

#define ION_EXPORT __attribute__((visibility("default")))

extern "C" {
int ion_stand_in_open_client();
int ion_stand_in_client_ok(int client);
int ion_stand_in_alloc(int client, size_t length, ion_user_handle_t* handle);
int ion_stand_in_has_handle(int client, ion_user_handle_t handle);
}
