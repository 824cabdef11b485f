// What callers rely on when they branch on a Status: a failure always carries a code that says so,
// success has none, and a StatusOr never hands out a value it does not have.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/status.h"

namespace lumorel {
namespace {

TEST(Status, AFailureKeepsItsCodeAndMessageAndNeverReadsAsSuccess) {
  const Status ok = Status::success();
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), StatusCode::kOk);
  EXPECT_EQ(ok.message(), "");

  const Status missing = notFoundError("cannot open /x: No such file or directory");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(static_cast<bool>(missing));
  EXPECT_EQ(missing.code(), StatusCode::kNotFound);
  EXPECT_EQ(missing.message(), "cannot open /x: No such file or directory");
  EXPECT_EQ(statusCodeName(missing.code()), "NOT_FOUND");

  // A failure built with kOk is a slip in the caller; it must still read as a failure.
  const Status slip(StatusCode::kOk, "described but coded as success");
  EXPECT_FALSE(slip.ok());
  EXPECT_EQ(slip.code(), StatusCode::kInternal);
}

TEST(StatusOr, HoldsTheValueOrTheFailureAndRefusesToInventAValue) {
  StatusOr<std::string> read = std::string("bytes");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "bytes");
  EXPECT_EQ(read.code(), StatusCode::kOk);
  EXPECT_EQ(read.value_or("fallback"), "bytes");

  StatusOr<std::string> refused = dataLossError("not JSON");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), StatusCode::kDataLoss);
  EXPECT_EQ(refused.value_or("fallback"), "fallback");
  EXPECT_THROW((void)refused.value(), std::logic_error);
  EXPECT_THROW((void)StatusOr<int>(Status::success()), std::logic_error) << "success without a value";

  // A value that can only move (an open file) comes out whole.
  StatusOr<std::unique_ptr<int>> handle = std::make_unique<int>(7);
  std::unique_ptr<int> taken = std::move(handle).value();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace lumorel
