#include "context/app_context.hpp"

#include <gtest/gtest.h>

namespace velmor::context {
namespace {

TEST(SemanticVersion, ParsesAndPrints) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] :
       {Case{"0.9.825", true}, Case{"1.2.3-beta.1+build.5", true}, Case{"10.0.0", true}, Case{"1.2", false},
        Case{"1.2.3.4", false}, Case{"01.2.3", false}, Case{"1.2.x", false}, Case{"1.2.3-", false}, Case{"", false}}) {
    auto parsed = SemanticVersion::parse(text);
    EXPECT_EQ(parsed.has_value(), ok) << text;
    if (parsed) {
      EXPECT_EQ(parsed->text(), text);
    }
  }
}

TEST(AppContext, HoldsTheCompiledConfiguration) {
  auto assets = embedded_assets();
  ASSERT_TRUE(assets) << assets.error().text();
  ASSERT_EQ(assets->size(), 1u);
  EXPECT_EQ(assets->at("/index.html"), "<html><body>velmor</body></html>\n");

  auto context = build_app_context(*assets);
  ASSERT_TRUE(context) << context.error().text();
  EXPECT_EQ(context->config.product_name, "Velmor Desktop");
  EXPECT_EQ(context->config.main_binary_name, "velmor-desktop");
  EXPECT_EQ(context->package.version.text(), "0.9.825");
  EXPECT_EQ(context->config.deep_link_schemes, std::vector<std::string>{"velmor"});
  ASSERT_EQ(context->config.update_endpoints.size(), 1u);
  EXPECT_TRUE(context->config.update_endpoints[0].ends_with("/updates/velmor-desktop/{{target}}-{{arch}}.json"));
  EXPECT_TRUE(context->config.update_endpoints[0].starts_with("https://"));
  ASSERT_EQ(context->default_window_icon.rgba.size(), 4096u);
  for (std::size_t alpha = 3; alpha < 4096; alpha += 4) ASSERT_EQ(context->default_window_icon.rgba[alpha], 255);
}

TEST(AppContext, RefusesAnAssetTableWithoutTheStartPage) {
  auto context = build_app_context({});
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().text(), "the asset table has no /index.html");
}

}  // namespace
}  // namespace velmor::context
