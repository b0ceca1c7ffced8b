#include "platform/dspcv.h"

#include <gtest/gtest.h>

#include "platform/fastrpc.h"

namespace {

TEST(Dspcv, StartsAndReleasesTheDsp) {
  const int before = dl::platform::DspcvSessions();
  const dspCV_Attribute attributes[] = {{3, 2}};
  EXPECT_EQ(dspCV_initQ6_with_attributes(attributes, 1), 0);
  EXPECT_EQ(dl::platform::DspcvSessions(), before + 1);
  EXPECT_EQ(dspCV_deinitQ6(), 0);
  EXPECT_EQ(dl::platform::DspcvSessions(), before);
}

TEST(Dspcv, RefusesMalformedRequests) {
  EXPECT_NE(dspCV_initQ6_with_attributes(nullptr, 2), 0);
  EXPECT_NE(dspCV_initQ6_with_attributes(nullptr, -1), 0);

  ASSERT_EQ(dspCV_deinitQ6(), 0);  // makes sure the service is up
  remote_handle handle = 0;
  ASSERT_EQ(remote_handle_open("dspCV", &handle), 0);
  dspCV_Attribute attribute = {3, 2};
  remote_arg args[1];
  args[0].buf = {&attribute, sizeof attribute - 1};
  EXPECT_NE(remote_handle_invoke(handle, REMOTE_SCALARS_MAKE(2, 1, 0), args), 0);
  args[0].buf = {&attribute, sizeof attribute};
  EXPECT_NE(remote_handle_invoke(handle, REMOTE_SCALARS_MAKE(2, 0, 1), args), 0);
  EXPECT_NE(remote_handle_invoke(handle, REMOTE_SCALARS_MAKE(9, 1, 0), args), 0);
  const int before = dl::platform::DspcvSessions();
  EXPECT_EQ(remote_handle_invoke(handle, REMOTE_SCALARS_MAKE(2, 1, 0), args), 0);
  EXPECT_EQ(dl::platform::DspcvSessions(), before + 1);
  EXPECT_EQ(remote_handle_invoke(handle, REMOTE_SCALARS_MAKE(1, 0, 0), nullptr), 0);
  EXPECT_EQ(remote_handle_close(handle), 0);
}

}  // namespace
