// One behaviour for every defaults store: the in-memory fake that unit tests use and the SQLite store
// the product ships must agree, or a unit test proves something the product does not do.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "platform/linux/sqlite_defaults_store.h"
#include "support/memory_defaults_store.h"
#include "support/temp_dir.h"

namespace lumorel {
namespace {

// The name becomes part of each test's name, and make builds a store inside the test's own folder,
// which the in-memory store does not need.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<DefaultsStore>(const TempDir&)> make;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }
};

std::vector<StoreKind> storeKinds() {
  return {
      {"Memory", [](const TempDir&) { return std::make_unique<MemoryDefaultsStore>(); }},
      {"Sqlite",
       [](const TempDir& dir) -> std::unique_ptr<DefaultsStore> {
         auto store = SqliteDefaultsStore::open(dir / "Library/Preferences/defaults.sqlite",
                                                SqliteDefaultsStore::Mode::ReadWrite);
         if (!store) ADD_FAILURE() << store.status().message();
         return store ? std::move(store).value() : nullptr;
       }},
  };
}

class DefaultsStoreContract : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    store_ = GetParam().make(dir_);
    ASSERT_NE(store_, nullptr);
  }
  // Declared before the store, so it is destroyed after it: the database is let go before its
  // folder object.
  TempDir dir_;
  std::unique_ptr<DefaultsStore> store_;
};

// The order of keys() is not part of the contract, so tests compare sorted copies.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_P(DefaultsStoreContract, EveryTypeReadsBackAsTheSameTypeAndValue) {
  // zeta stands before alpha so that a store that sorts keys shows up in the dump comparison at
  // the end.
  const Json record = Json::parse(R"({"zeta": 1, "alpha": {"nested": [1, "two", null]}, "mid": true})");
  // The values are those that storage tends to bend: empty text against empty bytes, false against
  // zero, the ends of the integer range. The text with a NUL gives its length, 3, or it would be
  // cut to "a".
  const std::vector<std::pair<std::string, DefaultsValue>> cases = {
      {"text", std::string("hello")},
      {"empty text", std::string()},
      {"text with quotes", std::string("it's \"quoted\"; DROP TABLE defaults; --")},
      {"utf8 text", std::string("Grüße \xF0\x9F\x8C\x8D")},
      {"text with nul", std::string("a\0b", 3)},
      {"true", true},
      {"false", false},
      {"zero", int64_t{0}},
      {"int min", std::numeric_limits<int64_t>::min()},
      {"int max", std::numeric_limits<int64_t>::max()},
      {"bytes", Bytes{0x00, 0xff, 0x10, 0x00}},
      {"empty bytes", Bytes{}},
      {"json object keeps key order", record},
      {"json array", Json::array({3, 1, 2})},
      {"empty json object", Json::object()},
  };
  // Everything is written before anything is read, so a write that disturbs another key is
  // noticed.
  for (const auto& [key, value] : cases) ASSERT_TRUE(store_->set(key, value)) << key;
  ASSERT_TRUE(store_->synchronize());
  for (const auto& [key, value] : cases) {
    auto read = store_->get(key);
    ASSERT_TRUE(read.has_value()) << key;
    // Checks the held type by itself, so a value that comes back as another type is reported as
    // such.
    EXPECT_EQ(read->index(), value.index()) << key;
    EXPECT_EQ(*read, value) << key;
  }
  EXPECT_EQ(store_->dictionary("json object keeps key order")->dump(), record.dump());
}

TEST_P(DefaultsStoreContract, TypedReadsOfAnotherTypeAreAbsent) {
  ASSERT_TRUE(store_->set("count", int64_t{7}));
  // Only the matching reader answers: 7 is not offered as the text "7" or as true.
  EXPECT_EQ(store_->integer("count"), 7);
  EXPECT_FALSE(store_->string("count"));
  EXPECT_FALSE(store_->boolean("count"));
  EXPECT_FALSE(store_->data("count"));
  EXPECT_FALSE(store_->dictionary("count"));
  EXPECT_FALSE(store_->get("never set"));
  EXPECT_FALSE(store_->contains("never set"));
}

TEST_P(DefaultsStoreContract, OverwritingReplacesValueAndType) {
  ASSERT_TRUE(store_->setString("k", "1"));
  ASSERT_TRUE(store_->setInteger("k", 1));
  EXPECT_EQ(store_->get("k"), DefaultsValue(int64_t{1}));
  EXPECT_FALSE(store_->string("k"));
  // The key must be listed once, not once for each type it has held.
  EXPECT_EQ(store_->keys(), std::vector<std::string>{"k"});
  ASSERT_TRUE(store_->setDictionary("k", Json::array()));
  ASSERT_TRUE(store_->setBool("k", false));
  ASSERT_TRUE(store_->setData("k", Bytes{1}));
  EXPECT_EQ(store_->data("k"), Bytes{1});
  EXPECT_FALSE(store_->boolean("k"));
}

TEST_P(DefaultsStoreContract, RemoveDeletesOnlyThatKeyAndAbsentKeysRemoveCleanly) {
  ASSERT_TRUE(store_->set("a", true));
  ASSERT_TRUE(store_->set("b_info", Json{{"id", "b"}}));
  // A key with SQL in it must be treated as plain data by the set and by the removals below.
  ASSERT_TRUE(store_->set("a'; DELETE FROM defaults; --", std::string("x")));
  EXPECT_EQ(sorted(store_->keys()), sorted({"a", "b_info", "a'; DELETE FROM defaults; --"}));

  EXPECT_TRUE(store_->remove("a"));
  // The key is already gone, and removing it again still counts as success.
  EXPECT_TRUE(store_->remove("a"));
  EXPECT_TRUE(store_->remove("never set"));
  // In an SQL LIKE pattern this would match every key; here it must match only a key of that very
  // name.
  EXPECT_TRUE(store_->remove("%"));
  EXPECT_FALSE(store_->contains("a"));
  EXPECT_EQ(sorted(store_->keys()), sorted({"b_info", "a'; DELETE FROM defaults; --"}));
}

TEST_P(DefaultsStoreContract, ValuesWrittenTogetherAllReadBack) {
  ASSERT_TRUE(store_->setString("a", "old"));
  ASSERT_TRUE(store_->setAll({{"a", DefaultsValue(std::string("new"))},
                              {"b", DefaultsValue(true)},
                              {"c", DefaultsValue(int64_t{-3})}}));
  EXPECT_EQ(store_->string("a"), "new");
  EXPECT_EQ(store_->boolean("b"), true);
  EXPECT_EQ(store_->integer("c"), -3);
  EXPECT_TRUE(store_->setAll({}));
  EXPECT_EQ(sorted(store_->keys()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_P(DefaultsStoreContract, WritesFromSeveralThreadsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  // The threads only count failures; the test's own thread checks the total after joining them.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
        if (!store_->set(key, int64_t{t * 1000 + i})) ++failures;
        // A thread must see its own write at once, before any synchronize().
        if (store_->integer(key) != t * 1000 + i) ++failures;
      }
      if (!store_->synchronize()) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 50 keys each give 200, so no write was lost. The last one is t3.49, holding 3 *
  // 1000 + 49 = 3049.
  EXPECT_EQ(store_->keys().size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(store_->integer("t3.49"), 3049);
}

// GoogleTest allows only letters, digits and underscores in these names, and they must differ.
INSTANTIATE_TEST_SUITE_P(Stores, DefaultsStoreContract, ::testing::ValuesIn(storeKinds()),
                         [](const auto& info) { return info.param.name; });

// The fake's own levers, which unit tests rely on to show what happens when state cannot be saved.
TEST(MemoryDefaultsStore, RefusedWritesChangeNothingAndFlushesAreCounted) {
  MemoryDefaultsStore store;
  ASSERT_TRUE(store.set("kept", std::string("v")));
  // Only keys the predicate picks are refused: x_info fails while other is written.
  store.refuseWritesWhere([](const std::string& key) { return key.ends_with("_info"); });
  EXPECT_FALSE(store.set("x_info", Json::object()));
  EXPECT_TRUE(store.set("other", true));
  EXPECT_FALSE(store.contains("x_info"));

  // Now every change is refused, removals included, and the old value must survive.
  store.refuseWrites();
  EXPECT_FALSE(store.set("kept", std::string("changed")));
  EXPECT_FALSE(store.remove("kept"));
  EXPECT_EQ(store.string("kept"), "v");
  store.refuseWrites(false);
  store.refuseWritesWhere(nullptr);

  // Counts the accepted writes only, kept and other; the refused calls leave no trace.
  EXPECT_EQ(store.unflushedWrites(), 2);
  store.failSynchronize();
  EXPECT_FALSE(store.synchronize());
  // A failed flush keeps the writes pending for the next attempt.
  EXPECT_EQ(store.unflushedWrites(), 2);
  store.failSynchronize(false);
  EXPECT_TRUE(store.synchronize());
  // The failed attempt counts as a flush too, hence two.
  EXPECT_EQ(store.flushCount(), 2);
  EXPECT_EQ(store.unflushedWrites(), 0);
  EXPECT_EQ(store.writeCount(), 2);
}

}  // namespace
}  // namespace lumorel
