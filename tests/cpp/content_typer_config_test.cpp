/*
 * Checks how the content typer's settings are put together from the stored configuration and how a
 * MIME type is then sorted into a category. The first two tests share process-wide state: one
 * reads the settings before anything is stored, the next stores a configuration twice and reads
 * back the result, so their order matters. The remaining tests start from the built-in defaults or
 * pass pattern lists directly to the matcher, so they do not depend on what was stored.
 */
#include "content_typer/config.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/global_state.h"

using namespace vz::content_typer;

namespace {

// Runs first in this process: no configuration has been stored yet.
TEST(ContentTyperConfig, WithoutStoredConfigurationTheBuiltInDefaultsApply) {
  EXPECT_EQ(content_typer_config_from_global(), default_content_typer_config());
}

TEST(ContentTyperConfig, SectionOverlaysDefaultsFieldByField) {
  vz::config::ProcessorConfig p = vz::config::build_default_processor_config();
  // The 64 expected below comes from this field: when set, it replaces the default
  // min_value_length of 6.
  ASSERT_EQ(p.min_object_length, 64u);
  ASSERT_TRUE(vz::config::set_global_config(p));
  ContentTyperConfig want = default_content_typer_config();
  want.min_value_length = 64;
  EXPECT_EQ(content_typer_config_from_global(), want);

  // Reusing p makes the second store differ from the first only in these three fields. A list that
  // is present but empty replaces the default list, while the reset length lets the default of 6
  // return.
  p.content_typer.max_unwrap_iterations = 2;
  p.content_typer.media_types = std::vector<std::string>{};
  p.min_object_length.reset();
  ASSERT_TRUE(vz::config::set_global_config(p));
  ContentTyperConfig got = content_typer_config_from_global();
  EXPECT_EQ(got.max_unwrap_iterations, 2u);
  EXPECT_EQ(got.min_value_length, 6u);
  ASSERT_TRUE(got.media_types.has_value());
  EXPECT_TRUE(got.media_types->empty());
  EXPECT_EQ(classify_mime("image/png", got), ContentCategory::Heavyweight);  // an empty list matches nothing
  // Putting the overridden fields back to their defaults lets one whole-struct comparison show
  // that no other field changed.
  got.media_types = default_content_typer_config().media_types;
  got.max_unwrap_iterations = 5;
  got.min_value_length = 6;
  EXPECT_EQ(got, default_content_typer_config());
}

TEST(ContentTyperConfig, ClassifiesWithTheBuiltInLists) {
  const ContentTyperConfig c = default_content_typer_config();
  // Matching covers the whole string: "text/" passes but "text" lacks the slash, and a ";
  // charset=utf-8" parameter is not stripped, so that JSON type ends up Heavyweight.
  const std::pair<const char*, ContentCategory> cases[] = {
      {"application/x-empty", ContentCategory::Ignore},
      {"APPLICATION/X-EMPTY", ContentCategory::Ignore},
      {"application/octet-stream", ContentCategory::Lightweight},
      {"Binary/Octet-Stream", ContentCategory::Lightweight},
      {"text/html", ContentCategory::Lightweight},
      {"TEXT/PLAIN", ContentCategory::Lightweight},
      {"text/", ContentCategory::Lightweight},
      {"text", ContentCategory::Heavyweight},
      {"application/json", ContentCategory::Lightweight},
      {"application/toml", ContentCategory::Lightweight},
      {"application/javascript", ContentCategory::Lightweight},
      {"text/ecmascript", ContentCategory::Lightweight},
      {"application/x-yaml", ContentCategory::Lightweight},
      {"image/png", ContentCategory::Binary},
      {"audio/ogg", ContentCategory::Binary},
      {"video/mp4", ContentCategory::Binary},
      {"application/pdf", ContentCategory::Heavyweight},
      {"application/gzip", ContentCategory::Heavyweight},
      {"application/vnd.api+json", ContentCategory::Heavyweight},
      {"", ContentCategory::Heavyweight},
      {"application/json; charset=utf-8", ContentCategory::Heavyweight},
      // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
      {"application/\xE2\x84\xAA-empty", ContentCategory::Heavyweight},
      {"IMAGE/\xC3\x89", ContentCategory::Binary},
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(classify_mime(mime, c), want) << mime;
  EXPECT_EQ(category_name(ContentCategory::Binary), "binary");
  EXPECT_EQ(category_name(ContentCategory::Lightweight), "lightweight");
  EXPECT_EQ(category_name(ContentCategory::Heavyweight), "heavyweight");
  EXPECT_EQ(category_name(ContentCategory::Ignore), "ignore");
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
}

TEST(ContentTyperConfig, ListsChangeTheCategory) {
  ContentTyperConfig c = default_content_typer_config();
  // This type is Lightweight under the defaults, so a Binary result shows that media_types takes
  // precedence.
  c.media_types->push_back("application/octet-stream");
  EXPECT_EQ(classify_mime("application/octet-stream", c), ContentCategory::Binary);
  // Starting afresh keeps the pushed entry out of the next check.
  c = default_content_typer_config();
  c.always_check_types->push_back("text/*");
  EXPECT_EQ(classify_mime("text/plain", c), ContentCategory::Lightweight);
  // Empty and absent ignore lists act alike: the type falls through to Heavyweight.
  c.ignore_types = std::vector<std::string>{};
  EXPECT_EQ(classify_mime("application/x-empty", c), ContentCategory::Heavyweight);
  c.ignore_types.reset();
  EXPECT_EQ(classify_mime("application/x-empty", c), ContentCategory::Heavyweight);
}

TEST(ContentTyperConfig, PatternForms) {
  auto m = [](std::string_view mime, std::initializer_list<const char*> p) {
    return mime_pattern_matches(mime, std::vector<std::string>(p.begin(), p.end()));
  };
  EXPECT_TRUE(m("", {"*"}));
  // With a star at both ends the text between must occur somewhere; here it is empty, so any type
  // matches.
  EXPECT_TRUE(m("anything", {"**"}));
  EXPECT_TRUE(m("image/", {"image/*"}));
  EXPECT_FALSE(m("image", {"image/*"}));
  EXPECT_TRUE(m("application/x-yaml", {"*yaml*"}));
  // A leading star alone compares the ending, so "+json" must be present, plus sign included.
  EXPECT_TRUE(m("application/vnd.api+json", {"*+json"}));
  EXPECT_FALSE(m("application/json", {"*+json"}));
  EXPECT_TRUE(m("image/png", {"IMAGE/*"}));  // patterns are lower-cased, the type is not
  EXPECT_FALSE(m("IMAGE/png", {"image/*"}));
  EXPECT_FALSE(m("a*b", {"a**b"}));
  EXPECT_TRUE(m("a*b", {"a*b"}));  // an inner star is an ordinary character
  EXPECT_FALSE(m("axb", {"a*b"}));
  // Without an outer star the comparison is exact, so an empty pattern matches just the empty
  // type.
  EXPECT_FALSE(m("x", {""}));
  EXPECT_TRUE(m("", {""}));
  EXPECT_FALSE(mime_pattern_matches("x", std::nullopt));
  EXPECT_FALSE(m("x", {}));
}

}  // namespace
