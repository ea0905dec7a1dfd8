#include "engine/utils/media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/tools/log/log.h"
#include "engine/utils/text.h"
#include "go/exec.h"
#include "go/strings.h"
#include "zrpc/errors/errors.h"

namespace engine::utils {

namespace {

std::mutex g_tools_mu;
std::string g_tools_folder;

// The form in which a path reaches the tools: always a local file, never an option or URL.
std::string ToolPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return "file:" + (ec ? path : abs.string());
}

// Go's strconv.Atoi: optional sign and decimal digits, fitting 64 bits.
go::Error Atoi(const std::string& s, int64_t* out) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  bool ok = s.size() > i;
  for (size_t k = i; k < s.size(); ++k) ok = ok && s[k] >= '0' && s[k] <= '9';
  if (!ok) return go::Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return go::Errorf("strconv.Atoi: parsing %q: value out of range", s);
  *out = v;
  return go::Error();
}

std::string JsonText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("json: cannot unmarshal ") + it->type_name() +
                                                 " into Go struct field ." + key + " of type string");
  return it->get<std::string>();
}

int64_t JsonInt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("json: cannot unmarshal ") + it->type_name() +
                                                         " into Go struct field ." + key + " of type int");
  return it->get<int64_t>();
}

Ratio SeekFrameRateOf(const Ratio& rate, const std::string& avg, const std::string& start_time) {
  std::vector<std::string> parts = go::Split(avg, "/");
  if (parts.size() != 2) return {};
  int64_t an, ad;
  if (Atoi(parts[0], &an) || Atoi(parts[1], &ad)) return {};
  if (start_time.empty()) return {};
  char* end = nullptr;
  double start = std::strtod(start_time.c_str(), &end);
  if (end == start_time.c_str() || *end != '\0' || start != 0) return {};
  if (rate.Num <= 0 || rate.Den <= 0) return {};
  if (an <= 0 || ad <= 0 || an > 2147483647 || ad > 2147483647) return {};
  if (static_cast<int64_t>(rate.Num) * ad != static_cast<int64_t>(rate.Den) * an) return {};
  return rate;
}

Ratio TimeBaseOf(const std::string& text) {
  std::vector<std::string> parts = go::Split(text, "/");
  if (parts.size() != 2) return {};
  int64_t p, q;
  if (Atoi(parts[0], &p) || Atoi(parts[1], &q)) return {};
  if (p <= 0 || q <= 0 || p > INT32_MAX || q > INT32_MAX) return {};
  return Ratio{static_cast<int32_t>(p), static_cast<int32_t>(q)};
}

std::string EndState(const go::ExecResult& r) {
  if (r.signal != 0) return go::ExitError(-1, r.signal).Text();
  return go::Sprintf("exit status %d", r.exit_code);
}

}  // namespace

void SetFfmpegBinRoot(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_tools_mu);
  g_tools_folder = folder;
}

std::string FfprobePath() {
  std::lock_guard<std::mutex> lock(g_tools_mu);
  return g_tools_folder.empty() ? "zelkor_ffprobe" : (std::filesystem::path(g_tools_folder) / "zelkor_ffprobe").string();
}

std::string FfmpegPath() {
  std::lock_guard<std::mutex> lock(g_tools_mu);
  return g_tools_folder.empty() ? "zelkor_ffmpeg" : (std::filesystem::path(g_tools_folder) / "zelkor_ffmpeg").string();
}

go::Error RunCommand(const go::Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                     std::string* out) {
  go::ExecResult r;
  go::Error err = go::RunCommand(ctx, exe, args, {}, &r);
  if (!err) {
    *out = std::move(r.stdout_data);
    return go::Error();
  }
  std::string stderr_text = TrimSpace(r.stderr_data);
  if (go::As<go::ExitError>(err) && !stderr_text.empty()) {
    err = zrpc::errors::Newf(r.signal != 0 ? -1 : r.exit_code, "%s - %s", EndState(r), stderr_text);
  }
  log::ErrorWithContextf(ctx, "failed to run commands %s %v: %+v", exe, args, err);
  return err;
}

go::Error MetadataFromFilePath(const go::Context& ctx, const std::string& path, MediaMetadata* meta) {
  std::string out;
  if (go::Error err = RunCommand(ctx, FfprobePath(),
                                 {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                  "-protocol_whitelist", "file", ToolPath(path)},
                                 &out)) {
    return err;
  }
  MediaMetadata result;
  std::string duration_text;
  try {
    nlohmann::json doc = nlohmann::json::parse(out);
    if (!doc.is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(doc.type_name()) + " into Go value");
    if (auto streams = doc.find("streams"); streams != doc.end() && !streams->is_null()) {
      if (!streams->is_array()) throw std::runtime_error("json: cannot unmarshal streams");
      for (const auto& s : *streams) {
        if (JsonText(s, "codec_type") != "video") continue;
        VideoStream v;
        v.Width = JsonInt(s, "width");
        v.Height = JsonInt(s, "height");
        std::string rate = JsonText(s, "r_frame_rate");
        std::vector<std::string> parts = go::Split(rate, "/");
        int64_t num = 0, den = 1;
        go::Error perr = Atoi(parts[0], &num);
        if (!perr && parts.size() > 1) perr = Atoi(parts[1], &den);
        if (perr) {
          log::ErrorWithContextf(ctx, "invalid raio: %s err: %+v", rate, perr);
          return perr;
        }
        v.FrameRate = Ratio{static_cast<int32_t>(num), static_cast<int32_t>(den)};
        v.SeekFrameRate = SeekFrameRateOf(v.FrameRate, JsonText(s, "avg_frame_rate"), JsonText(s, "start_time"));
        v.TimeBase = TimeBaseOf(JsonText(s, "time_base"));
        result.VideoStreams.push_back(v);
      }
    }
    if (auto format = doc.find("format"); format != doc.end() && format->is_object()) {
      duration_text = JsonText(*format, "duration");
    }
  } catch (const std::exception& e) {
    go::Error err = go::New(e.what());
    log::ErrorWithContextf(ctx, "failed to unmarshal %+v: %+v", out, err);
    return err;
  }
  if (TrimSpace(duration_text).empty()) duration_text = "0.04";
  char* end = nullptr;
  errno = 0;
  float duration = std::strtof(duration_text.c_str(), &end);
  if (end == duration_text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(duration_text[0]))) {
    go::Error err = go::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", duration_text);
    log::ErrorWithContextf(ctx, "failed to parse duration %s: %+v", duration_text, err);
    return err;
  }
  result.Duration = duration;
  *meta = std::move(result);
  return go::Error();
}

std::optional<int64_t> RescaleNearest(int64_t x, int32_t b, int32_t c, int32_t d, int32_t e) {
  if (x < 0 || b < 1 || c < 1 || d < 1 || e < 1) return std::nullopt;
  __int128 num = static_cast<__int128>(x) * b * e;
  __int128 den = static_cast<__int128>(c) * d;
  __int128 q = (num + den / 2) / den;
  if (q > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(q);
}

SeekPosition FrameSeekMicros(int32_t millis, Ratio rate, Ratio base) {
  if (millis < 1) return SeekPosition{};
  SeekPosition fallback{static_cast<int64_t>(millis) * 1000, false, 0};
  if (rate.Num == 0 || rate.Den == 0 || base.Num == 0 || base.Den == 0) return fallback;
  auto frame = RescaleNearest(millis, 1, 1000, rate.Den, rate.Num);
  if (!frame) return fallback;
  auto tick = RescaleNearest(*frame, rate.Den, rate.Num, base.Num, base.Den);
  if (!tick) return fallback;
  auto micros = RescaleNearest(*tick, base.Num, base.Den, 1, 1000000);
  if (!micros) return fallback;
  if (std::llabs(*micros - fallback.micros) > 1000) return fallback;
  auto back = RescaleNearest(*micros, 1, 1000000, base.Num, base.Den);
  if (!back || *back != *tick) return fallback;
  return SeekPosition{*micros, true, *tick};
}

namespace {

struct Attempt {
  go::Error err;
  bool image_missing = false;
};

Attempt ExtractOnce(const go::Context& ctx, const std::string& video, int32_t millis, int64_t seek_us,
                    const std::string& output) {
  if (::unlink(output.c_str()) != 0 && errno != ENOENT) {
    go::Error err = go::Errorf("remove %s: %s", output, std::strerror(errno));
    log::ErrorWithContextf(ctx,
                           "[ExtractFrame] remove previous output failed video=%s requested_ms=%d seek_us=%d "
                           "output=%s: %+v",
                           video, millis, seek_us, output, err);
    return {err, false};
  }
  std::vector<std::string> args{"-y"};
  if (seek_us > 0) {
    args.push_back("-ss");
    args.push_back(go::Sprintf("%d.%06d", seek_us / 1000000, seek_us % 1000000));
  }
  for (const char* a : {"-protocol_whitelist", "file", "-i"}) args.push_back(a);
  args.push_back(ToolPath(video));
  for (const char* a : {"-frames:v", "1"}) args.push_back(a);
  args.push_back(ToolPath(output));

  const std::string ffmpeg = FfmpegPath();
  go::ExecOptions options;
  options.combined_output = true;
  go::ExecResult r;
  go::Error run_err = go::RunCommand(ctx, ffmpeg, args, options, &r);
  if (run_err) {
    log::ErrorWithContextf(ctx,
                           "[ExtractFrame] ffmpeg failed video=%s requested_ms=%d seek_us=%d command=%s args=%q: "
                           "%+v; output=%s",
                           video, millis, seek_us, ffmpeg, args, run_err, r.stdout_data);
  }
  struct stat st;
  if (::stat(output.c_str(), &st) == 0) return {};
  if (errno != ENOENT) {
    go::Error err = go::Errorf("stat %s: %s", output, std::strerror(errno));
    log::ErrorWithContextf(ctx, "[ExtractFrame] stat output failed video=%s requested_ms=%d seek_us=%d output=%s: %+v",
                           video, millis, seek_us, output, err);
    return {err, false};
  }
  if (run_err) return {run_err, true};
  go::Error err = zrpc::errors::New(1200, "ffmpeg returned success but produced no image");
  log::ErrorWithContextf(ctx,
                         "[ExtractFrame] empty output video=%s requested_ms=%d seek_us=%d command=%s args=%q: %+v; "
                         "output=%s",
                         video, millis, seek_us, ffmpeg, args, err, r.stdout_data);
  return {err, true};
}

}  // namespace

go::Error ExtractFrameMillisWithTiming(const go::Context& ctx, const std::string& video, int32_t millis,
                                       Ratio seek_frame_rate, Ratio time_base, const std::string& output) {
  SeekPosition seek = FrameSeekMicros(millis, seek_frame_rate, time_base);
  if (seek.aligned) {
    log::InfoWithContextf(ctx,
                          "[ExtractFrame] aligned frame timestamp video=%s requested_ms=%d seek_us=%d inferred_pts=%d "
                          "time_base=%d/%d fps=%d/%d",
                          video, millis, seek.micros, seek.tick, time_base.Num, time_base.Den, seek_frame_rate.Num,
                          seek_frame_rate.Den);
  }
  int64_t s = seek.micros;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (go::Error err = ctx.Err()) {
      log::ErrorWithContextf(ctx, "[ExtractFrame] canceled before attempt video=%s requested_ms=%d seek_us=%d: %+v",
                             video, millis, s, err);
      return err;
    }
    Attempt a = ExtractOnce(ctx, video, millis, s, output);
    if (!a.err) {
      if (attempt == 1) {
        log::InfoWithContextf(ctx, "[ExtractFrame] tail retry succeeded video=%s requested_ms=%d actual_us=%d", video,
                              millis, s);
      }
      return go::Error();
    }
    if (attempt == 1 || !a.image_missing || s <= 0) return a.err;
    s = s > 1000 ? s - 1000 : 0;
    log::WarnWithContextf(ctx, "[ExtractFrame] empty output; retrying video=%s requested_ms=%d actual_us=%d reason=%v",
                          video, millis, s, a.err);
  }
  return go::Error();
}

go::Error ExtractFrameMillis(const go::Context& ctx, const std::string& video, int32_t millis,
                             const std::string& output) {
  return ExtractFrameMillisWithTiming(ctx, video, millis, Ratio{}, Ratio{}, output);
}

}  // namespace engine::utils
