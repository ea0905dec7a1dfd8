#include "engine/internal/directoryscope/scope.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/config/config.h"
#include "engine/tools/log/log.h"
#include "zrpc/errors/errors.h"

namespace engine::directoryscope {

namespace {

constexpr const char* kBadPath = "folder search requires valid absolute directory paths";
constexpr const char* kBadToken = "invalid directory page token or changed query; restart pagination";

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + n >= s.size()) return false;
    uint32_t cp = n == 0 ? c : c & (0x3f >> n);
    for (int k = 1; k <= n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Go's path.Clean of an absolute POSIX path.
std::string CleanPosix(const std::string& path) { return config::JoinPath({path}); }

std::string WithTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p != "/") p += '/';
  return p;
}

std::string Backslashes(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

// Shortest text that reads back as the same float32, as Go's JSON writes it.
std::string FormatScore(float v) {
  char buf[64];
  float a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {  // e-07 -> e-7, as Go writes exponents
    size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

std::string Base64URL(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

bool DecodeBase64URL(std::string text, std::string* out) {
  if (text.size() % 4 == 1) return false;
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  out->assign(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

std::string Hex(const unsigned char* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

}  // namespace

std::string PathExpression(const std::string& c) {
  return "CASE WHEN " + c + " GLOB '[A-Za-z]:[\\/]*' OR substr(" + c + ",1,2) IN ('\\\\','//') THEN replace(" + c +
         ",'/','\\') ELSE " + c + " END";
}

bool IsWindowsPath(const std::string& p) {
  if (p.size() > 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '/' || p[2] == '\\')) {
    return true;
  }
  return p.rfind("\\\\", 0) == 0 || p.rfind("//", 0) == 0;
}

go::Error parseDirectory(const go::Context& ctx, const std::string& path, std::vector<std::string>* out) {
  out->clear();
  if (go::Error err = ctx.Err()) return err;
  if (path.empty()) return go::Error();
  bool unc = path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0;
  bool drive = !unc && IsWindowsPath(path);
  bool valid = ValidUtf8(path) && path.find('\0') == std::string::npos && (path[0] == '/' || drive || unc);
  std::vector<std::string> segments;
  if (valid && unc) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t start = p.find_first_not_of('/');
    segments = start == std::string::npos ? std::vector<std::string>{} : Split(p.substr(start), '/');
    valid = segments.size() >= 2;
    for (size_t i = 0; valid && i < 2; ++i) {
      valid = !segments[i].empty() && segments[i] != "." && segments[i] != "..";
    }
  }
  if (!valid) {
    go::Error err = zrpc::errors::New(1000, kBadPath);
    log::ErrorWithContextf(ctx, "invalid directory search path %q: %v", path, err);
    return err;
  }
  std::string prefix;
  if (unc) {
    std::string rest;
    for (size_t i = 2; i < segments.size(); ++i) rest += "/" + segments[i];
    std::string cleaned = CleanPosix("/" + rest);
    std::string joined = "//" + segments[0] + "/" + segments[1] + (cleaned == "/" ? "" : cleaned);
    prefix = Backslashes(WithTrailingSlash(joined));
  } else if (drive) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    prefix = Backslashes(WithTrailingSlash(p.substr(0, 2) + CleanPosix(p.substr(2))));
  } else {
    prefix = WithTrailingSlash(CleanPosix(path));
  }
  out->push_back(prefix);
  return go::Error();
}

go::Error Parse(const go::Context& ctx, const std::string& single, const std::vector<std::string>& list, Scope* scope) {
  std::vector<std::string> all;
  std::vector<std::string> one;
  if (go::Error err = parseDirectory(ctx, single, &one)) return err;
  all.insert(all.end(), one.begin(), one.end());
  for (const std::string& p : list) {
    if (go::Error err = parseDirectory(ctx, p, &one)) return err;
    all.insert(all.end(), one.begin(), one.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> kept;
  for (const std::string& p : all) {
    if (!kept.empty() && p.rfind(kept.back(), 0) == 0) continue;
    kept.push_back(p);
  }
  if (kept.size() > kMaxDirectories) {
    go::Error err = zrpc::errors::New(1000, "too many directories selected; select fewer directories");
    log::ErrorWithContextf(ctx, "directory search scope exceeds limit: prefixes=%d limit=%d: %v", kept.size(),
                           kMaxDirectories, err);
    return err;
  }
  scope->prefixes = std::move(kept);
  return go::Error();
}

void Scope::SQL(const std::string& column, std::string* sql, model::Args* args) const {
  args->clear();
  if (prefixes.empty()) {
    *sql = "1=1";
    return;
  }
  const std::string e = PathExpression(column);
  std::string out = "(";
  for (size_t i = 0; i < prefixes.size(); ++i) {
    std::string upper = prefixes[i];
    upper.back() = static_cast<char>(upper.back() + 1);
    if (i) out += " OR ";
    out += "(" + e + " COLLATE BINARY >= ? AND " + e + " COLLATE BINARY < ?)";
    args->push_back(prefixes[i]);
    args->push_back(upper);
  }
  *sql = out + ")";
}

void EqualPathSQL(const std::string& column, const std::string& path, std::string* sql, model::Args* args) {
  std::string p = path;
  if (IsWindowsPath(p)) std::replace(p.begin(), p.end(), '/', '\\');
  *sql = PathExpression(column) + " COLLATE BINARY = ?";
  *args = {p};
}

bool Position::Before(const Position& o) const {
  if (Score != o.Score) return Score > o.Score;
  if (Shard != o.Shard) return Shard < o.Shard;
  return ID < o.ID;
}

go::Error Cursor::Encode(const go::Context& ctx, std::string* token) const {
  if (!std::isfinite(position.Score)) {
    go::Error err = zrpc::errors::Newf(1200, "invalid directory page cursor: %v",
                                       go::New("json: unsupported value: " + std::to_string(position.Score)));
    log::ErrorWithContextf(ctx, "failed to encode directory page cursor: %v", err);
    return err;
  }
  std::string json = "{\"s\":" + FormatScore(position.Score) + ",\"h\":" + std::to_string(position.Shard) +
                     ",\"i\":" + std::to_string(position.ID) + ",\"q\":" + nlohmann::json(QueryHash).dump() +
                     ",\"v\":" + nlohmann::json(Version).dump() + "}";
  *token = "dir2:" + Base64URL(json);
  return go::Error();
}

go::Error Cursor::CheckVersion(const go::Context& ctx, const std::string& epoch) {
  if (!Version.empty() && Version != epoch) {
    go::Error err = zrpc::errors::New(1000, "directory search data changed; restart pagination");
    log::ErrorWithContextf(ctx, "directory pagination version changed: previous=%s current=%s: %v", Version, epoch, err);
    return err;
  }
  Version = epoch;
  return go::Error();
}

go::Error parseCursor(const go::Context& ctx, const std::string& token, int64_t code,
                      const std::vector<const google::protobuf::Message*>& messages, Cursor* cursor) {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
  for (const google::protobuf::Message* m : messages) {
    if (!m->IsInitialized()) {
      EVP_MD_CTX_free(digest);
      go::Error err = zrpc::errors::Newf(1000, "invalid directory pagination query: %v",
                                         go::New("proto: required field not set"));
      log::ErrorWithContextf(ctx, "failed to encode directory pagination query: %v", err);
      return err;
    }
    std::string encoded;
    {
      google::protobuf::io::StringOutputStream stream(&encoded);
      google::protobuf::io::CodedOutputStream out(&stream);
      out.SetSerializationDeterministic(true);
      m->SerializeToCodedStream(&out);
    }
    unsigned char name_hash[SHA256_DIGEST_LENGTH];
    const std::string& name = m->GetDescriptor()->full_name();
    SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), name_hash);
    EVP_DigestUpdate(digest, name_hash, sizeof name_hash);
    unsigned char zero = 0;
    EVP_DigestUpdate(digest, &zero, 1);
    EVP_DigestUpdate(digest, encoded.data(), encoded.size());
  }
  unsigned char sum[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest, sum, &len);
  EVP_MD_CTX_free(digest);
  const std::string hash = Hex(sum, len);

  if (token.empty() && code == 1000) {
    *cursor = Cursor{};
    cursor->QueryHash = hash;
    return go::Error();
  }
  go::Error cause;
  Cursor parsed;
  std::string json;
  if (token.size() > 512 || token.rfind("dir2:", 0) != 0) {
    cause = go::New("malformed token");
  } else if (!DecodeBase64URL(token.substr(5), &json)) {
    cause = go::New("illegal base64 data");
  } else {
    nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (!j.is_object()) {
      cause = go::New("invalid cursor JSON");
    } else {
      try {
        if (j.contains("s")) parsed.position.Score = static_cast<float>(j["s"].get<double>());
        if (j.contains("h")) parsed.position.Shard = j["h"].get<int32_t>();
        if (j.contains("i")) parsed.position.ID = j["i"].get<int64_t>();
        if (j.contains("q")) parsed.QueryHash = j["q"].get<std::string>();
        if (j.contains("v")) parsed.Version = j["v"].get<std::string>();
      } catch (const std::exception& e) {
        cause = go::New(e.what());
      }
      if (!cause && (parsed.QueryHash != hash || parsed.position.ID < 0 || parsed.position.Shard < 0 ||
                     parsed.Version.empty() || !std::isfinite(parsed.position.Score))) {
        cause = go::New("cursor does not match the query");
      }
    }
  }
  if (cause) {
    log::ErrorWithContextf(ctx, "failed to decode directory page token: length=%d: %v", token.size(), cause);
    return zrpc::errors::New(code, kBadToken);
  }
  *cursor = parsed;
  return go::Error();
}

}  // namespace engine::directoryscope
