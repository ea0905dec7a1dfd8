// Folder scopes (POSIX, drive and UNC paths, collapsing, the 200 limit), their SQL on a real
// SQLite table, and the folder-search cursor's token.
#include "engine/internal/directoryscope/scope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_support.h"
#include "vlm.pb.h"
#include "zrpc/errors/errors.h"

namespace engine::directoryscope {
namespace {

go::Context ctx;

std::vector<std::string> Prefixes(const std::vector<std::string>& paths, go::Error* err = nullptr) {
  Scope scope;
  go::Error e = Parse(ctx, "", paths, &scope);
  if (err) *err = e;
  return scope.prefixes;
}

TEST(DirectoryScope, NormalisesAndCollapsesFolders) {
  struct Case {
    std::vector<std::string> in, want;
  };
  std::vector<Case> cases = {
      {{"", "/a/b/../c"}, {"/a/c/"}},
      {{"/"}, {"/"}},
      {{"/a/", "/a/b/", "/ab/"}, {"/a/", "/ab/"}},
      {{"/x//y/./", "/x/y"}, {"/x/y/"}},
      {{"/.."}, {"/"}},
      {{"C:/Users/Me", "C:\\Users\\Me"}, {"C:\\Users\\Me\\"}},
      {{"c:\\users\\me", "C:/Users/Me"}, {"C:\\Users\\Me\\", "c:\\users\\me\\"}},
      {{"C:/Foo/../Bar"}, {"C:\\Bar\\"}},
      {{"//srv/share/x/../y"}, {"\\\\srv\\share\\y\\"}},
      {{"\\\\srv\\share"}, {"\\\\srv\\share\\"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    go::Error err;
    EXPECT_EQ(Prefixes(c.in, &err), c.want) << c.in.size() << (c.in.empty() ? "" : c.in.back());
    EXPECT_FALSE(err) << err.Text();
  }
  for (std::string bad : std::vector<std::string>{"relative/dir", "//srv", "\\\\srv\\", "//srv/..", "//./share", std::string("/a\0b", 4),
                          std::string("/a\xff")}) {
    go::Error err;
    Prefixes({bad}, &err);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1000) << bad;
    EXPECT_EQ(zrpc::errors::ErrMsg(err), "folder search requires valid absolute directory paths") << bad;
  }
}

TEST(DirectoryScope, AllowsAtMost200FoldersAfterCollapsing) {
  std::vector<std::string> siblings;
  for (int i = 0; i < 201; ++i) siblings.push_back("/lib/d" + std::to_string(i));
  go::Error err;
  Prefixes(siblings, &err);
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "too many directories selected; select fewer directories");
  siblings.back() = "/lib/d0/inside";
  EXPECT_EQ(Prefixes(siblings, &err).size(), 200u);
  EXPECT_FALSE(err);
}

TEST(DirectoryScope, PredicatesSelectTheFoldersRows) {
  Scope scope;
  ASSERT_FALSE(Parse(ctx, "", {"/a/", "C:/Lib", "//srv/share/m"}, &scope));
  std::string sql;
  model::Args args;
  scope.SQL("p", &sql, &args);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::get<std::string>(args[0]), "/a/");
  EXPECT_EQ(std::get<std::string>(args[1]), "/a0");

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  model::Conn conn(db);
  ASSERT_FALSE(conn.Exec(ctx, "CREATE TABLE f(p TEXT)"));
  for (std::string p : {"/a/x.mp4", "/a/b/y.mp4", "/ab/z.mp4", "/a", "C:/Lib/k.mov", "C:\\Lib\\s\\k.mov", "c:/lib/k.mov",
                        "//srv/share/m/v.mp4", "\\\\srv\\share\\m\\w.mp4", "//srv/share/n/v.mp4"}) {
    ASSERT_FALSE(conn.Exec(ctx, "INSERT INTO f VALUES (?)", {p}));
  }
  std::vector<std::string> found;
  ASSERT_FALSE(conn.Query(ctx, "SELECT p FROM f WHERE " + sql + " ORDER BY rowid", args, [&](const model::Row& r) {
    found.push_back(r.Text(0));
    return go::Error();
  }));
  EXPECT_EQ(found, (std::vector<std::string>{"/a/x.mp4", "/a/b/y.mp4", "C:/Lib/k.mov", "C:\\Lib\\s\\k.mov",
                                             "//srv/share/m/v.mp4", "\\\\srv\\share\\m\\w.mp4"}));
  EqualPathSQL("p", "C:/Lib/k.mov", &sql, &args);
  int64_t n = 0;
  ASSERT_FALSE(conn.QueryRow(ctx, "SELECT count(*) FROM f WHERE " + sql, args, [&](const model::Row& r) { n = r.Int(0); }));
  EXPECT_EQ(n, 1);
  sqlite3_close(db);

  Scope none;
  none.SQL("p", &sql, &args);
  EXPECT_EQ(sql, "1=1");
  EXPECT_TRUE(args.empty());
}

TEST(DirectoryScope, CursorTokensRoundTripAndRefuseForeignOrDamagedOnes) {
  vlm::QueryClipsRequest::Data query;
  query.add_embedding(0.5f);
  query.add_folder_paths("/a");
  Cursor fresh;
  ASSERT_FALSE(parseCursor(ctx, "", 1000, {&query}, &fresh));
  EXPECT_EQ(fresh.QueryHash.size(), 64u);
  EXPECT_TRUE(fresh.Version.empty());
  ASSERT_FALSE(fresh.CheckVersion(ctx, "EPOCHAAAAAAAAAAAAAAAAAAAAA"));
  fresh.position = {0.7f, 2, 50};
  std::string token;
  ASSERT_FALSE(fresh.Encode(ctx, &token));
  ASSERT_EQ(token.rfind("dir2:", 0), 0u);
  EXPECT_EQ(token.find('='), std::string::npos);

  Cursor back;
  ASSERT_FALSE(parseCursor(ctx, token, 1000, {&query}, &back));
  EXPECT_EQ(back.position.Score, 0.7f);
  EXPECT_EQ(back.position.Shard, 2);
  EXPECT_EQ(back.position.ID, 50);
  EXPECT_EQ(back.Version, "EPOCHAAAAAAAAAAAAAAAAAAAAA");
  // Another epoch: the store was maintained since.
  go::Error err = back.CheckVersion(ctx, "EPOCHBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_EQ(zrpc::errors::ErrMsg(err), "directory search data changed; restart pagination");

  vlm::QueryClipsRequest::Data other = query;
  other.set_embedding(0, 0.25f);
  std::string damaged = token;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  for (const auto& [bad, q] : std::vector<std::pair<std::string, const vlm::QueryClipsRequest::Data*>>{
           {token, &other},
           {token + "==", &query},
           {token.substr(5), &query},
           {"dir2:" + std::string(600, 'A'), &query},
           {damaged, &query},
           {"dir2:!!", &query}}) {
    Cursor c;
    err = parseCursor(ctx, bad, 1000, {q}, &c);
    EXPECT_EQ(zrpc::errors::ErrCode(err), 1000) << bad;
    EXPECT_EQ(zrpc::errors::ErrMsg(err), "invalid directory page token or changed query; restart pagination") << bad;
  }
  Cursor c;
  EXPECT_EQ(zrpc::errors::ErrCode(parseCursor(ctx, "", 1200, {&query}, &c)), 1200);

  Cursor nan;
  nan.position.Score = std::nanf("");
  EXPECT_EQ(zrpc::errors::ErrCode(nan.Encode(ctx, &token)), 1200);
}

TEST(DirectoryScope, PositionsOrderByScoreThenShardThenId) {
  Position p{0.7f, 2, 50};
  EXPECT_TRUE(p.Before({0.7f, 2, 51}));
  EXPECT_FALSE(p.Before({0.7f, 2, 49}));
  EXPECT_FALSE(p.Before({0.7f, 1, 99}));
  EXPECT_TRUE(p.Before({0.7f, 3, 1}));
  EXPECT_TRUE(p.Before({0.6f, 0, 0}));
  EXPECT_FALSE(p.Before({0.8f, 9, 9}));
}

}  // namespace
}  // namespace engine::directoryscope
