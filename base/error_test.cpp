/*
 * Checks how chains are built, ordered and searched, using two small error kinds made for the
 * purpose: one found by its type and one that matches by a label. The last test throws a panic
 * through a helper function and reads the text and stack it carries.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"

namespace base {
namespace {

class CodeError : public ErrorValue {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

class SourceLike : public ErrorValue {
 public:
  SourceLike(std::string src, Error inner) : src(std::move(src)), inner(std::move(inner)) {}
  std::string Message() const override { return inner.Message(); }
  std::vector<Error> Unwrap() const override { return {inner}; }
  bool Matches(const ErrorValue& target) const override {
    // The cast gives null for any other kind, so a plain target can match only by identity.
    auto* t = dynamic_cast<const SourceLike*>(&target);
    return t && t->src == src;
  }
  std::string src;
  Error inner;
};

TEST(ErrorTest, EmptyHandleIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(Chain(none).empty());
}

TEST(ErrorTest, ChainIsOutermostFirstThroughJoins) {
  Error a = NewError("a");
  Error b = MakeError<CodeError>(7);
  // The empty handle is dropped, so the joined text has no blank line and the chain below has four
  // entries: outer, joined, a and b.
  Error joined = Join({a, Error(), b});
  EXPECT_EQ(joined.Message(), "a\ncode 7");
  Error outer = Errorf("outer: %w", joined);
  auto chain = Chain(outer);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0], outer.get());
  EXPECT_EQ(chain[1], joined.get());
  EXPECT_EQ(chain[2], a.get());
  EXPECT_EQ(chain[3], b.get());
  ASSERT_NE(As<CodeError>(outer), nullptr);
  EXPECT_EQ(As<CodeError>(outer)->code, 7);
  EXPECT_EQ(As<CodeError>(a), nullptr);
}

TEST(ErrorTest, CustomMatchingAndTraits) {
  Error inner = NewError("x");
  Error tagged = MakeError<SourceLike>("downstream", inner);
  Error probe = MakeError<SourceLike>("downstream", NewError("other"));
  Error other = MakeError<SourceLike>("plugin", NewError("other"));
  Error wrapped = Prefix("ctx", tagged);
  EXPECT_EQ(wrapped.Message(), "ctx: x");
  // probe is a separate object with a different cause; the equal label downstream alone makes it
  // match.
  EXPECT_TRUE(Is(wrapped, probe));
  EXPECT_FALSE(Is(wrapped, other));
  EXPECT_TRUE(Is(wrapped, inner));

  EXPECT_FALSE(IsNetTimeout(wrapped));
  Error deadline = Prefix("send", DeadlineExceeded());
  EXPECT_TRUE(IsNetTimeout(deadline));
  EXPECT_TRUE(IsDeadlineExceeded(deadline));
  EXPECT_FALSE(IsCanceled(deadline));
  EXPECT_TRUE(IsCanceled(Errorf("call: %w", Canceled())));
  // The first error offering the network operations decides, even when a later one times out.
  Error not_timeout =
      MakeError<SimpleError>("reset", std::vector<Error>{DeadlineExceeded()}, kTraitNetError);
  EXPECT_FALSE(IsNetTimeout(not_timeout));
  // Unlike IsNetTimeout, HasTrait searches past the first network error and finds the deadline's
  // trait.
  EXPECT_TRUE(HasTrait(not_timeout, kTraitTimeout));
}

// Kept out of line so that it has a stack frame of its own.
[[gnu::noinline]] void PanickingFrameForTest() { ThrowPanic("index out of range"); }

TEST(ErrorTest, PanicCarriesItsTextAndTheStackWhereItWasRaised) {
  try {
    PanickingFrameForTest();
    // Reached only if nothing was thrown.
    FAIL();
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "index out of range");
    // One line per frame between main and the panic.
    EXPECT_GT(std::count(p.stack().begin(), p.stack().end(), '\n'), 3) << p.stack();
  }
}

}  // namespace
}  // namespace base
