// The registry store's prepared statements: one kept per text and reset when let go, and a fresh
// one for a nested use of a text already under way; its wait for another writer.
#include "registry_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support/temp_machine_root.h"

namespace {

using qorv::winapi::detail::RegistryStore;
using qorv::winapi::detail::Statement;
using Names = std::vector<std::string>;

constexpr char kChildren[] = "SELECT name FROM keys WHERE parent = ?1 ORDER BY sort_key";

class RegistryStatements : public testing::Test {
 protected:
  void SetUp() override {
    store_ = RegistryStore::current();
    lock_ = std::unique_lock<std::mutex>(store_->mutex());
    store_->begin(true);
    a_ = store_->create_child(RegistryStore::kMachineRoot, L"NestA", L"");
    b_ = store_->create_child(RegistryStore::kMachineRoot, L"NestB", L"");
    for (const wchar_t* name : {L"A1", L"A2", L"A3"}) store_->create_child(a_, name, L"");
    for (const wchar_t* name : {L"B1", L"B2"}) store_->create_child(b_, name, L"");
  }
  void TearDown() override { store_->rollback(); }

  Names children(std::int64_t parent) {
    Statement s(*store_, kChildren);
    s.bind(1, parent);
    Names names;
    while (s.step()) names.push_back(s.column_text(0));
    return names;
  }

  qorv::test::TempMachineRoot root_;
  std::shared_ptr<RegistryStore> store_;
  std::unique_lock<std::mutex> lock_;
  std::int64_t a_ = 0, b_ = 0;
};

TEST_F(RegistryStatements, NestedUsesOfOneTextEachKeepTheirOwnRows) {
  Names outer_rows;
  {
    Statement outer(*store_, kChildren);
    outer.bind(1, a_);
    while (outer.step()) {
      outer_rows.push_back(outer.column_text(0));
      Statement inner(*store_, kChildren);  // the same text while the outer one is under way
      inner.bind(1, b_);
      Names inner_rows;
      while (inner.step()) {
        inner_rows.push_back(inner.column_text(0));
        EXPECT_EQ(children(a_), (Names{"A1", "A2", "A3"})) << "a third level";
      }
      EXPECT_EQ(inner_rows, (Names{"B1", "B2"}));
    }
  }
  EXPECT_EQ(outer_rows, (Names{"A1", "A2", "A3"}));
  // All let go: the kept statement serves again, from its first row.
  EXPECT_EQ(children(b_), (Names{"B1", "B2"}));
}

TEST_F(RegistryStatements, ALetGoStatementStartsOverWithNothingBound) {
  {
    Statement s(*store_, kChildren);
    s.bind(1, a_);
    ASSERT_TRUE(s.step());  // left after its first row
  }
  EXPECT_EQ(children(a_), (Names{"A1", "A2", "A3"}));
  {
    Statement s(*store_, "SELECT ?1 IS NULL");
    s.bind(1, 7);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_int(0), 0);
  }
  Statement s(*store_, "SELECT ?1 IS NULL");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_int(0), 1) << "the last use's value is still bound";
}

}  // namespace

namespace registry_busy {

// Another writer holds the live database: a write waits the busy wait in all, SQLite's own wait
// counted in it, then fails; neither at once nor for the wait twice over (once SQLite's, once the
// retries' after its first busy answer).
constexpr auto kWait = std::chrono::seconds(4);

TEST(RegistryBusy, AWriteWaitsTheBusyWaitInAllThenFails) {
  EXPECT_EQ(qorv::winapi::detail::busy_wait(), std::chrono::seconds(60)) << "the bound winapi/README.md states";
  struct ShortWait {
    ShortWait() { qorv::winapi::detail::set_busy_wait(kWait); }
    ~ShortWait() { qorv::winapi::detail::set_busy_wait(std::chrono::seconds(60)); }
  } short_wait;
  qorv::test::TempMachineRoot root;
  DWORD value = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Busy", L"n", REG_DWORD, &value, sizeof(value)),
            ERROR_SUCCESS);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((root.path() / "registry.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto begin = std::chrono::steady_clock::now();
  value = 2;
  EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Busy", L"n", REG_DWORD, &value, sizeof(value)),
            ERROR_REGISTRY_IO_FAILED);
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, kWait);
  EXPECT_LT(waited, kWait * 3 / 2) << "waited " << std::chrono::duration<double>(waited).count() << " s";
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Qorv\\Busy", L"n", REG_DWORD, &value, sizeof(value)),
            ERROR_SUCCESS);
}

}  // namespace registry_busy
