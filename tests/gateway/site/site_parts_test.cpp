// The bounded cache and the list of films.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tool/gateway/site/bounded_cache.h"
#include "tool/gateway/site/film_list.h"

namespace halvic::gateway::site {
namespace {

std::shared_ptr<const std::string> Value(const char* text) {
  return std::make_shared<const std::string>(text);
}

std::string Held(const std::shared_ptr<const std::string>& value) {
  // A missing value becomes "(none)", so a failed comparison prints that and does not dereference
  // null.
  return value ? std::string(value->data(), value->size()) : std::string("(none)");
}

TEST(BoundedCache, KeepsTheRecentlyUsedWithinItsCost) {
  // The costs are given by hand: a and b make 8 of 10, and c would make 12, so one of them has to
  // go. Looking up a just before that is what makes b the older one.
  BoundedCache<std::string> cache(10);
  cache.Put("a", Value("A"), 4);
  cache.Put("b", Value("B"), 4);
  ASSERT_NE(cache.Find("a"), nullptr);  // a is now the most recent
  cache.Put("c", Value("C"), 4);        // over 10: b goes
  EXPECT_FALSE(cache.Find("b"));
  EXPECT_EQ(Held(cache.Find("a")), "A");
  EXPECT_EQ(Held(cache.Find("c")), "C");
  EXPECT_EQ(cache.cost(), 8u);
  cache.Put("huge", Value("H"), 11);  // dearer than the whole cache: not kept, nothing evicted
  EXPECT_FALSE(cache.Find("huge"));
  EXPECT_EQ(cache.cost(), 8u);
  cache.Put("a", Value("A2"), 2);  // replaced, its cost too
  EXPECT_EQ(Held(cache.Find("a")), "A2");
  // The old cost of 4 must be taken off before the new 2 is added: 8 - 4 + 2.
  EXPECT_EQ(cache.cost(), 6u);
}

TEST(BoundedCache, WorkAskedForAtOnceIsDoneOnce) {
  BoundedCache<std::string> cache(100);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own element and the vector never
  // moves; no lock is needed, and the results are read after the joins.
  std::vector<std::shared_ptr<const std::string>> got(8);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      got[i] = cache.FindOrMake(
          "k",
          [&] {
            made.fetch_add(1);
            // The sleep keeps the first making under way long enough for the other threads to ask
            // for the same key meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return Value("made");
          },
          [](const std::string&) { return std::size_t{1}; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  // Compares the pointers and not the text: all eight must share the one object that was made.
  for (const auto& value : got) EXPECT_EQ(value, got[0]);
}

TEST(BoundedCache, AFailureIsNotKept) {
  BoundedCache<std::string> cache(100);
  int tries = 0;
  const auto fail = [&]() -> std::shared_ptr<const std::string> {
    ++tries;
    return nullptr;
  };
  const auto one = [](const std::string&) { return std::size_t{1}; };
  EXPECT_FALSE(cache.FindOrMake("k", fail, one));
  EXPECT_FALSE(cache.FindOrMake("k", fail, one));
  // A null from the maker is the failure. Had it been kept, the second call would have found it
  // and tries would be 1.
  EXPECT_EQ(tries, 2);
}

TEST(ParseFilmList, PathsAndTitles) {
  // Of the eight lines four remain. The empty line, the comment, the path that climbs out with
  // ".." and the name with a control character are dropped. Spaces around path and title and the
  // carriage return are trimmed, a leading slash is removed, a missing title becomes the path, and
  // the last line needs no newline.
  const auto films = ParseFilmList(
      "films/a.ts\tThe first film\r\n"
      "\n"
      "# a comment\n"
      "/b.mpg\n"
      "  spaced.ts \t  A title  \n"
      "../etc/passwd\tescape\n"
      "bad\x01name.ts\n"
      "c.ts");
  ASSERT_EQ(films.size(), 4u);
  EXPECT_EQ(films[0].path, "films/a.ts");
  EXPECT_EQ(films[0].title, "The first film");
  EXPECT_EQ(films[1].path, "b.mpg");
  EXPECT_EQ(films[1].title, "b.mpg");
  EXPECT_EQ(films[2].path, "spaced.ts");
  EXPECT_EQ(films[2].title, "A title");
  EXPECT_EQ(films[3].path, "c.ts");
}

}  // namespace
}  // namespace halvic::gateway::site
