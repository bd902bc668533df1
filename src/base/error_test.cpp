/*
 * Checks that wrapping joins the texts outermost first while is() still finds the sentinel by its
 * shared node, and that an empty Error contains nothing.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace ztv {
namespace {

TEST(Error, WrapKeepsIdentityThroughTheChain) {
  const Error sentinel("pairing code expired");
  Error e = Error::wrap("outer", Error::wrap("inner", sentinel));
  EXPECT_EQ(e.text(), "outer: inner: pairing code expired");
  EXPECT_TRUE(is(e, sentinel));
  EXPECT_FALSE(is(e, Error("pairing code expired")));  // same text, other identity
  EXPECT_FALSE(is(Error(), sentinel));
  EXPECT_FALSE(static_cast<bool>(Error()));
}

}  // namespace
}  // namespace ztv
