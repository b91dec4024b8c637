/*
 * Checks the format mapping and the JSON decoding through tables of input and expected text. The
 * first test runs whole formats through cubeFormatToOrvaneUnit and then calls its helpers directly
 * for edge cases. The second covers the JSON shapes that decode and those that must fail.
 */
#include "pkg/plugin/units.h"

#include <gtest/gtest.h>

namespace pkg::plugin {
namespace {

TEST(FormatTest, UnitsFromFormatAndCurrency) {
  struct Case {
    std::string format, currency, unit;
  };
  const Case cases[] = {
      {"", "", ""},
      {"id", "", ""},
      {"number", "USD", ""},
      {"number_3", "", ""},
      {"decimal_2", "", ""},
      {"abbr", "", "short"},
      {"percent", "", "percentunit"},
      {"percent_2", "", "percentunit"},
      {"percent_7", "", ""},  // not a precision suffix: a specifier ending in 7
      {"currency", "", "currencyUSD"},
      {"currency", " eur ", "currencyEUR"},
      {"currency", "CAD", "currency:CAD"},
      {"currency_2", "ils", "currencyILS"},
      {"currency_7", "EUR", ""},
      {"accounting", "", ""},
      {"accounting", "  ", ""},
      {"accounting", "GBP", "currencyGBP"},
      {"$,.2f", "", "currencyUSD"},
      {",.2f$", "jpy", "currencyJPY"},
      {".1%", "", "percentunit"},
      {".2p", "", "percentunit"},
      {".3s", "", "short"},
      {",.2f", "", ""},
      {"_2", "", ""},  // an underscore first is no suffix; the specifier ends in 2
      {"x_", "", ""},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure message, as the loop's line is the same for all of
    // them.
    SCOPED_TRACE(c.format + " / " + c.currency);
    EXPECT_EQ(cubeFormatToOrvaneUnit(c.format, c.currency), c.unit);
  }
  EXPECT_EQ(cubeFormatBaseName("percent_2"), "percent");
  // Only the last underscore counts, so the one inside the name stays.
  EXPECT_EQ(cubeFormatBaseName("a_b_6"), "a_b");
  EXPECT_EQ(cubeFormatBaseName("currency_12"), "currency_12");
  // The helper trims and upper-cases by itself, without the trimming done in
  // cubeFormatToOrvaneUnit.
  EXPECT_EQ(cubeCurrencyUnit(" btc"), "currencyBTC");
  EXPECT_EQ(cubeCurrencyUnit("xyz"), "currency:XYZ");
  EXPECT_EQ(d3SpecifierUnit("", "EUR"), "");
}

TEST(FormatTest, DecodesTheThreeShapes) {
  struct Case {
    std::string json, text;
  };
  // The rows cover JSON escapes, alias before value, a foreign type that empties the result, and
  // null fields that count as absent.
  const Case cases[] = {
      {"", ""},
      {"  null ", ""},
      {R"("percent")", "percent"},
      {R"("")", ""},
      {R"("\u0024,.2f")", "$,.2f"},
      {R"({"type":"custom-numeric","value":".2f","alias":"currency"})", "currency"},
      {R"({"type":"custom-numeric","value":".2%"})", ".2%"},
      {R"({"value":"abbr","other":[1]})", "abbr"},
      {R"({"type":"link","value":"abbr","alias":"x"})", ""},
      {R"({"type":null,"alias":null,"value":"id"})", "id"},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = CubeFormat::Decode(c.json);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->String(), c.text);
  }
  // A known field of the wrong type fails the whole object, unlike an unknown key.
  for (const char* bad :
       {"5", "[\"percent\"]", "true", R"({"type":1})", R"("unterminated)", R"({"alias":["x"]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CubeFormat::Decode(bad).ok());
  }
}

}  // namespace
}  // namespace pkg::plugin
