#include "shared/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using shared::Json;
using shared::json::dumps;
using shared::json::dumps_pretty;

TEST(JsonDumps, WritesPeerSeparatorsMemberOrderAndAsciiEscapes) {
  Json env;
  env["type"] = "status";
  env["component"] = "opensource-agent";
  env["data"] = {{"status", "busy"}, {"task", "contribution"}};
  env["n"] = Json::array({1, -2, true, nullptr});
  EXPECT_EQ(dumps(env),
            R"({"type": "status", "component": "opensource-agent", "data": {"status": "busy", "task": "contribution"}, "n": [1, -2, true, null]})");
}

TEST(JsonDumps, EscapesLikeThePeers) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"quote \" back \\ slash", R"("quote \" back \\ slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"I\xE2\x80\x99m \xE2\x80\x94 ok", R"("I\u2019m \u2014 ok")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // surrogate pair above U+FFFF
      {"bad \xFF byte", R"("bad \ufffd byte")"},   // invalid UTF-8 never throws
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(Json(c.in)), c.out);
}

TEST(JsonDumps, WritesFloatsInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {1.0, "1.0"},       {0.5, "0.5"},          {-2.25, "-2.25"},         {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {1.5e16, "1.5e+16"},   {0.0001, "0.0001"},       {0.00001, "1e-05"},
      {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(Json(c.in)), c.out) << c.in;
  EXPECT_EQ(dumps(Json(std::nan(""))), "NaN");
  EXPECT_EQ(dumps(Json(-std::numeric_limits<double>::infinity())), "-Infinity");
}

TEST(JsonDumpsPretty, IndentsOneMemberPerLineWithEmptyContainersInline) {
  Json state;
  state["completed"] = Json::array({"a/b#1", "c/d#2"});
  state["skipped"] = Json::array();
  state["in_progress"] = nullptr;
  state["meta"] = Json::object();
  EXPECT_EQ(dumps_pretty(state),
            "{\n"
            "  \"completed\": [\n"
            "    \"a/b#1\",\n"
            "    \"c/d#2\"\n"
            "  ],\n"
            "  \"skipped\": [],\n"
            "  \"in_progress\": null,\n"
            "  \"meta\": {}\n"
            "}");
}

TEST(JsonParse, AcceptsBytesThatAreNotUtf8AndRejectsNonJson) {
  const auto j = shared::json::parse("{\"t\": \"a\xFF\"}");
  EXPECT_EQ(j["t"], "a\xEF\xBF\xBD");
  EXPECT_FALSE(shared::json::try_parse("not json").has_value());
  EXPECT_FALSE(shared::json::try_parse("").has_value());
  EXPECT_THROW(shared::json::parse("{"), nlohmann::json::parse_error);
  // A number no double holds is not JSON either, and is reported as such.
  EXPECT_THROW(shared::json::parse(R"({"n": 1e400})"), nlohmann::json::parse_error);
  EXPECT_FALSE(shared::json::try_parse(R"({"n": -1e400})").has_value());
  const auto kept = shared::json::parse(R"({"z": 1, "a": 2})");
  EXPECT_EQ(dumps(kept), R"({"z": 1, "a": 2})");  // members keep the order they were read in
}

TEST(JsonParse, TextNestedDeeperThanTheBoundIsNotJsonAndNeverExhaustsTheStack) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::size_t bound = shared::json::MAX_DEPTH;

  // At the bound: parsed, and a copy of it is harmless.
  const Json deepest = shared::json::parse(R"({"a": )" + nested(bound - 1) + "}");
  EXPECT_EQ(Json(deepest)["a"].size(), 1u);
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(shared::json::try_parse(R"({"s": ")" + std::string(5000, '[') + R"(\"["})").has_value());

  // One level more is refused by both parsers, as text that is not JSON.
  const std::string too_deep = R"({"a": )" + nested(bound) + "}";
  EXPECT_FALSE(shared::json::try_parse(too_deep).has_value());
  EXPECT_THROW(shared::json::parse(too_deep), nlohmann::json::parse_error);

  // A deep value followed by another member: growing the object copied the deep value recursively.
  const std::string crashed = R"({"a": )" + nested(300'000) + R"(, "b": 1, "c": 2})";
  EXPECT_FALSE(shared::json::try_parse(crashed).has_value());
  EXPECT_THROW(shared::json::parse(crashed), nlohmann::json::parse_error);
}
