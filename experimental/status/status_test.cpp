/*
 * Tests source marks, the classification of errors and the per-context source holder. The
 * classification cases run one table through both predicates, since a downstream error need not be
 * a cancelled one. Small local helpers build errors that carry just a gRPC code or just trait
 * bits, so that each rule can be triggered on its own.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "experimental/status/classify.h"
#include "experimental/status/error_with_source.h"
#include "experimental/status/source_context.h"

namespace experimental::status {
namespace {

// Carries a gRPC code and nothing else the classifiers look at, so a result depends on the code
// alone.
class GrpcCodeError : public base::ErrorValue {
 public:
  explicit GrpcCodeError(int code) : code_(code) {}
  std::string Message() const override { return "rpc error"; }
  std::optional<int> GrpcCode() const override { return code_; }

 private:
  int code_;
};

// Builds an error with no wrapped causes; traits is a bit mask, so several traits are combined
// with |.
base::Error WithTraits(const char* text, uint32_t traits) {
  return base::MakeError<base::SimpleError>(text, std::vector<base::Error>{}, traits);
}

TEST(SourceTest, TextForms) {
  EXPECT_EQ(Source::Plugin().String(), "plugin");
  EXPECT_EQ(Source::Downstream().String(), "downstream");
  // Unknown text is kept as given by Text() but reported as "plugin" by String().
  EXPECT_EQ(Source("other").String(), "plugin");
  EXPECT_EQ(Source().String(), "plugin");
  EXPECT_FALSE(Source().IsValid());
  EXPECT_EQ(Source("other").Text(), "other");
}

TEST(ErrorWithSourceTest, TextUnwrapAndMatching) {
  base::Error inner = base::NewError("boom");
  // The mark sits between the "query: " wrapper and the inner error, and adds nothing to the
  // message.
  base::Error err = base::Errorf("query: %w", DownstreamError(inner));
  EXPECT_EQ(err.Message(), "query: boom");
  // The search has to pass through both the wrapper and the mark to reach inner.
  EXPECT_TRUE(base::Is(err, inner));
  // Matches any error with the same source, whatever it wraps.
  EXPECT_TRUE(base::Is(err, DownstreamError(base::NewError("other"))));
  EXPECT_FALSE(base::Is(err, PluginError(base::NewError("other"))));
  ASSERT_NE(FindErrorWithSource(err), nullptr);
  EXPECT_EQ(FindErrorWithSource(err)->ErrorSource(), Source::Downstream());
  // Marking an empty error must not create a failure, so the result still tests false.
  EXPECT_FALSE(DownstreamError(base::Error()));
}

TEST(ClassifyTest, DownstreamAndCancelled) {
  // Each row gives an error and the answer expected from each predicate. For example, gRPC code 1
  // gives true for both, code 2 false for both, and a deadline is downstream without being
  // cancelled.
  struct Case {
    const char* name;
    base::Error err;
    bool downstream;
    bool cancelled;
  } cases[] = {
      {"none", base::Error(), false, false},
      {"plain", base::NewError("x"), false, false},
      {"marked downstream", DownstreamError(base::NewError("x")), true, false},
      {"marked plugin", PluginError(base::NewError("x")), false, false},
      {"wrapped downstream", base::Prefix("outer", DownstreamError(base::NewError("x"))), true,
       false},
      {"context deadline", base::Prefix("load", base::DeadlineExceeded()), true, false},
      {"context canceled", base::Prefix("load", base::Canceled()), true, true},
      {"net timeout", WithTraits("i/o timeout", base::kTraitNetError | base::kTraitTimeout), true,
       false},
      // The first error offering the network operations decides: it is not a time-out.
      {"net error hides inner timeout",
       base::MakeError<base::SimpleError>(
           "dial", std::vector{WithTraits("t", base::kTraitNetError | base::kTraitTimeout)},
           base::kTraitNetError),
       false, false},
      {"io deadline", WithTraits("deadline", base::kTraitIODeadline), true, false},
      {"grpc cancelled", base::MakeError<GrpcCodeError>(1), true, true},
      {"grpc unknown", base::MakeError<GrpcCodeError>(2), false, false},
      {"refused connection", WithTraits("refused", base::kTraitConnRefused | base::kTraitNetworkOp),
       false, false},
  };
  for (const auto& c : cases) {
    // The row's name is streamed in so that a failure tells which case broke.
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream) << c.name;
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled) << c.name;
  }
}

TEST(SourceContextTest, HolderLifecycle) {
  base::Context bare;
  // Without a holder, reading falls back to "plugin", whereas writing below returns an error.
  EXPECT_EQ(ErrorSourceFromContext(bare), Source::Plugin());
  base::Error err = WithSource(bare, Source::Downstream());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the provided context does not have a status source");

  base::Context ctx = InitSource(bare);
  EXPECT_EQ(ErrorSourceFromContext(ctx), Source::Plugin());
  // Contexts derived later share the holder, so inner middlewares' marks reach outer ones.
  auto [inner, cancel] = base::WithCancel(ctx);
  // An empty error tests false, so this expects the write to succeed.
  EXPECT_FALSE(WithSource(inner, Source::Downstream()));
  // Read through the outer context although the mark was set through the inner one.
  EXPECT_EQ(ErrorSourceFromContext(ctx), Source::Downstream());
  // A fresh holder starts at "plugin" again.
  EXPECT_EQ(ErrorSourceFromContext(InitSource(ctx)), Source::Plugin());
}

}  // namespace
}  // namespace experimental::status
