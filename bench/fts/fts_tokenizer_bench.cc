// Tokenizing throughput (MB/s) and index size of the runeseg tokenizer beside SQLite's
// unicode61 and trigram tokenizers and beside ICU's word breaking alone, over one generated
// mixed-language corpus of about 48 MB. Each tokenizer's label is a digest of its token stream.
//
//   build/bench/fts_tokenizer_bench [--benchmark_filter=...]
//
// The corpus is read from $ZELKOR_FTS_CORPUS (default /tmp/zelkor_fts_corpus.txt) and
// generated there by make_corpus.py when missing.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string CorpusPath() {
  const char* env = std::getenv("ZELKOR_FTS_CORPUS");
  return env && *env ? env : "/tmp/zelkor_fts_corpus.txt";
}

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> docs = [] {
    const std::string path = CorpusPath();
    if (access(path.c_str(), R_OK) != 0) {
      std::string python = ZELKOR_SYSTEM_PYTHON, script = ZELKOR_FTS_CORPUS_SCRIPT;
      char* argv[] = {python.data(), script.data(), const_cast<char*>(path.c_str()), nullptr};
      pid_t pid;
      int status = 0;
      if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) < 0 ||
          status != 0) {
        throw std::runtime_error("cannot generate the corpus at " + path);
      }
    }
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }();
  return docs;
}

size_t CorpusBytes() {
  size_t n = 0;
  for (const auto& d : Corpus()) n += d.size();
  return n;
}

struct Connection {
  sqlite3* db = nullptr;
  std::string tokenize;  // the tokenize= clause
  explicit Connection(const std::string& which, const std::string& path = ":memory:") {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    if (which != "runeseg") {
      tokenize = which;
      return;
    }
    sqlite3_enable_load_extension(db, 1);
    char* error = nullptr;
    const std::string so = std::string(ZELKOR_BIN_DIR) + "/fts/zelkor_fts_runeseg.so";
    if (sqlite3_load_extension(db, so.c_str(), "sqlite3_zelkorruneseg_init", &error) != SQLITE_OK) {
      throw std::runtime_error(error ? error : "load");
    }
    std::string t = Value("SELECT json_extract(zelkor_runeseg_runtime(), '$.tokenizer')");
    std::string id = Value("SELECT json_extract(zelkor_runeseg_runtime(), '$.default_dictionary')");
    Value("SELECT " + t + "_configure('" + ZELKOR_BIN_DIR + "/fts/dictionaries')");
    tokenize = t + " " + id;
  }
  ~Connection() { sqlite3_close(db); }
  std::string Value(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "exec";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }
  fts5_api* Fts5() {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
  }
};

// The tokenizer alone: every document through xTokenize, counting tokens.
void BM_Tokenize(benchmark::State& state, const std::string& which) {
  const auto& docs = Corpus();
  Connection c(which);
  fts5_api* api = c.Fts5();
  std::vector<std::string> words;
  std::istringstream split(c.tokenize);
  for (std::string w; split >> w;) words.push_back(w);
  std::vector<const char*> args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].c_str());
  void* user = nullptr;
  fts5_tokenizer tok;
  Fts5Tokenizer* t = nullptr;
  if (api->xFindTokenizer(api, words[0].c_str(), &user, &tok) != SQLITE_OK ||
      tok.xCreate(user, args.data(), static_cast<int>(args.size()), &t) != SQLITE_OK) {
    state.SkipWithError("tokenizer unavailable");
    return;
  }
  // The token count and a digest of the whole token stream (flags, text, offsets), so that a
  // change in speed can be checked to leave every token as it was.
  struct Stream {
    int64_t tokens = 0;
    uint64_t digest = 14695981039346656037ull;
    void Add(const void* data, size_t n) {
      for (size_t i = 0; i < n; ++i) digest = (digest ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    }
  } stream;
  for (auto _ : state) {
    stream = Stream();
    for (const auto& d : docs) {
      tok.xTokenize(t, &stream, FTS5_TOKENIZE_DOCUMENT, d.data(), static_cast<int>(d.size()),
                    [](void* ctx, int flags, const char* token, int n, int start, int end) {
                      auto* s = static_cast<Stream*>(ctx);
                      ++s->tokens;
                      const int fields[] = {flags, n, start, end};
                      s->Add(fields, sizeof(fields));
                      s->Add(token, static_cast<size_t>(n));
                      return SQLITE_OK;
                    });
    }
  }
  tok.xDelete(t);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusBytes()));
  char digest[32];
  std::snprintf(digest, sizeof(digest), "digest=%016llx", static_cast<unsigned long long>(stream.digest));
  state.SetLabel(digest);
  state.counters["tokens"] = static_cast<double>(stream.tokens);
  state.counters["corpus_MB"] = CorpusBytes() / 1e6;
}

// ICU's word-break iterator alone over the same corpus, every boundary visited: what word
// breaking costs, the floor under any tokenizer built on it.
void BM_IcuWordBreak(benchmark::State& state) {
  const auto& docs = Corpus();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    state.SkipWithError("no word break iterator");
    return;
  }
  int64_t words = 0;
  for (auto _ : state) {
    words = 0;
    for (const auto& d : docs) {
      UText ut = UTEXT_INITIALIZER;
      utext_openUTF8(&ut, d.data(), static_cast<int64_t>(d.size()), &status);
      it->setText(&ut, status);
      for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
        if (it->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) ++words;
      }
      utext_close(&ut);
    }
  }
  if (U_FAILURE(status)) state.SkipWithError(u_errorName(status));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusBytes()));
  state.counters["words"] = static_cast<double>(words);
}

// A contentless FTS5 index of the whole corpus in a file; its size is the index size.
void BM_Index(benchmark::State& state, const std::string& which) {
  const auto& docs = Corpus();
  char dir[] = "/tmp/zk-ftsbench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(dir) + "/index.db";
  double index_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(path.c_str());
    state.ResumeTiming();
    {
      Connection c(which, path);
      c.Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
      c.Exec("CREATE VIRTUAL TABLE docs USING fts5(body, content='', tokenize='" + c.tokenize + "')");
      c.Exec("BEGIN");
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(c.db, "INSERT INTO docs(body) VALUES (?)", -1, &insert, nullptr);
      for (const auto& d : docs) {
        sqlite3_bind_text(insert, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) {
          state.SkipWithError(sqlite3_errmsg(c.db));
          break;
        }
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      c.Exec("COMMIT");
      c.Exec("INSERT INTO docs(docs) VALUES ('optimize')");
      index_mb = std::stod(c.Value("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size")) / 1e6;
    }
  }
  std::remove(path.c_str());
  rmdir(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CorpusBytes()));
  state.counters["index_MB"] = index_mb;
  state.counters["corpus_MB"] = CorpusBytes() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* which : {"runeseg", "unicode61", "trigram"}) {
    benchmark::RegisterBenchmark((std::string("Tokenize/") + which).c_str(), BM_Tokenize, std::string(which))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  benchmark::RegisterBenchmark("IcuWordBreak", BM_IcuWordBreak)->Unit(benchmark::kMillisecond)->Iterations(2);
  for (const char* which : {"runeseg", "unicode61", "trigram"}) {
    benchmark::RegisterBenchmark((std::string("Index/") + which).c_str(), BM_Index, std::string(which))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
