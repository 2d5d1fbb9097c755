#include "convert/responses_held_text.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

using Texts = std::vector<std::string>;

const Json kEvent = json(R"({"item_id":"m","output_index":1,"content_index":0})");
const Json kCitation =
    json(R"({"type":"url_citation","url":"https://a.example/","title":"A","start_index":0,"end_index":5})");
const Json kLater =
    json(R"({"type":"url_citation","url":"https://b.example/","title":"B","start_index":6,"end_index":9})");

TEST(ResponsesHeldText, ReleasesEachPieceOnceWithItsCitations) {
  ResponsesHeldText held;
  held.delta(kEvent, "Hel");
  held.delta(kEvent, "lo");
  held.annotation(kEvent, kCitation);
  EXPECT_EQ(held.release_all(), (Texts{"[Hello](https://a.example/)"}));
  EXPECT_EQ(held.release_all(), Texts{});

  // More text for a part already out: only the new text, with its new citations listed after it.
  held.delta(kEvent, " you");
  held.annotation(kEvent, kLater);
  EXPECT_EQ(held.release_all(), (Texts{" you\n\nSources: [B](https://b.example/)"}));

  // The final text repeats what went out; nothing is sent again.
  const Json part = json(R"({"type":"output_text","text":"Hello you"})");
  EXPECT_EQ(held.settle(part_keys_of(1, "m", 0), "Hello you", part), Texts{});
}

TEST(ResponsesHeldText, DoneTextsAndCitationsWithoutText) {
  ResponsesHeldText held;
  held.delta(kEvent, "Hello");
  // A done text that the held text begins with changes nothing; one that extends it replaces it.
  const Json shorter = json(R"({"item_id":"m","output_index":1,"content_index":0,"text":"Hel"})");
  const Json longer = json(R"({"item_id":"m","output_index":1,"content_index":0,"text":"Hello there"})");
  held.text_done(shorter);
  held.text_done(longer);
  // A keyless part that has only a citation gives the sources line alone.
  const Json keyless = json(R"({"output_index":4})");
  held.annotation(keyless, kLater);
  EXPECT_EQ(held.release_all(), (Texts{"Hello there", "Sources: [B](https://b.example/)"}));

  // A part nothing was held for goes out whole, rendered, and only once.
  const Json part = json(
      R"({"type":"output_text","text":"Fresh words","annotations":[{"type":"url_citation","url":"https://c.example/","start_index":0,"end_index":5}]})");
  EXPECT_EQ(held.settle(part_keys_of(2, "n", 0), "Fresh words", part),
            (Texts{"[Fresh](https://c.example/) words"}));
  EXPECT_EQ(held.settle(part_keys_of(2, "n", 0), "Fresh words", part), Texts{});
}

TEST(ResponsesHeldText, KeylessTextAlreadySentIsNotSentAgain) {
  ResponsesHeldText held;
  const Json keyless = json("{}");
  held.delta(keyless, "Plain");
  EXPECT_EQ(held.release_all(), Texts{"Plain"});
  // The final response names the part by keys that the keyless deltas never had.
  const Json part = json(R"({"type":"output_text","text":"Plain and more"})");
  EXPECT_EQ(held.settle(part_keys_of(0, "m", 0), "Plain and more", part), Texts{" and more"});
}

TEST(ResponsesHeldText, AFinalTextTakesTheKeylessTextStillHeld) {
  // Keyless deltas held while a search ran, then the finished message names its part by keys: the held
  // text is that part and goes out once, as the final text, with the citations it carried.
  struct Case {
    std::string name;
    std::string final_text;
    Texts settled;
    Texts released_after;
  };
  const Case cases[] = {
      {"the same text", "Hello", {"[Hello](https://a.example/)"}, {}},
      {"a longer text", "Hello world", {"[Hello](https://a.example/) world"}, {}},
      // The citation came after "lo", so it stays with the rest.
      {"its start", "Hel", {"Hel"}, {"lo\n\nSources: [A](https://a.example/)"}},
      {"another text", "Bye", {"Bye"}, {}},
  };
  for (const auto& [name, final_text, settled, released_after] : cases) {
    SCOPED_TRACE(name);
    ResponsesHeldText held;
    const Json keyless = json("{}");
    held.delta(keyless, "Hel");
    held.delta(keyless, "lo");
    held.annotation(keyless, kCitation);
    const Json part = json(fmt::format(R"({{"type":"output_text","text":"{}"}})", final_text));
    EXPECT_EQ(held.settle(part_keys_of(1, "m", 0), final_text, part), settled);
    EXPECT_EQ(held.release_all(), released_after);
  }
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

TEST(ResponsesHeldText, PartsKnownByTwoNamesAreFoldedTogether) {
  struct Case {
    std::string name;
    bool streamed;
    Texts expected;
  };
  const Json by_output = json(R"({"output_index":1,"content_index":0})");
  const Json by_item = json(R"({"item_id":"m","content_index":0})");
  const Json by_both = json(R"({"item_id":"m","output_index":1,"content_index":0})");
  const Case cases[] = {
      {"both streamed: one text after the other", true, {"[Hello](https://a.example/) world"}},
      {"neither contains the other: the earlier first", false, {"[Hello](https://a.example/)world"}},
  };
  for (const auto& [name, streamed, expected] : cases) {
    SCOPED_TRACE(name);
    ResponsesHeldText held;
    if (streamed) {
      held.delta(by_output, "Hello ");
      held.delta(by_item, "world");
    } else {
      const Json first = json(R"({"type":"output_text","text":"Hello"})");
      const Json second = json(R"({"type":"output_text","text":"world"})");
      held.part_added(by_output, first);
      held.part_added(by_item, second);
    }
    // The event naming both parts makes them one, released once.
    held.annotation(by_both, kCitation);
    EXPECT_EQ(held.release_all(), expected);
  }
}

TEST(ResponsesHeldText, KeysThatContradictAPartAreNotHeld) {
  ResponsesHeldText held;
  held.delta(kEvent, "mine");
  // The output position of part "m" with the item id of another part.
  const Json stray = json(R"({"item_id":"other","output_index":1,"content_index":0})");
  held.delta(stray, " stray");
  EXPECT_EQ(held.release_all(), Texts{"mine"});
}

}  // namespace
}  // namespace quilvane::test
