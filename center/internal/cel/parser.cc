#include "center/internal/cel/parser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vez/core/utf8.h"

namespace norvik::cel {

namespace {

enum class Tok {
  kEnd, kInt, kUint, kDouble, kString, kBytes, kIdent, kTrue, kFalse, kNull, kIn,
  kLParen, kRParen, kLBracket, kRBracket, kLBrace, kRBrace, kDot, kComma, kColon, kQuestion,
  kQuotedIdent, kNot, kMinus, kPlus, kStar, kSlash, kPercent, kEq, kNe, kLt, kLe, kGt, kGe, kAnd, kOr, kAssign,
  kError,
};

struct Token {
  Tok kind = Tok::kEnd;
  size_t pos = 0;
  std::string text;       // identifier, decoded string or bytes, or the error
  uint64_t magnitude = 0;  // integer literals
  double number = 0;
};

bool IsReserved(std::string_view id) {
  static constexpr const char* kWords[] = {"as", "break", "const", "continue", "else", "for", "function", "if",
                                           "import", "let", "loop", "package", "namespace", "return", "var",
                                           "void", "while"};
  for (const char* w : kWords) {
    if (id == w) return true;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  Token Next() {
    SkipSpace();
    Token t;
    t.pos = i_;
    if (i_ >= s_.size()) return t;
    const char c = s_[i_];
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      return Number(t);
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      // String prefixes: r, b and their combinations, directly before a quote.
      size_t j = i_;
      bool raw = false, bytes = false;
      while (j < s_.size() && j - i_ < 2 && (s_[j] == 'r' || s_[j] == 'R' || s_[j] == 'b' || s_[j] == 'B')) {
        if (s_[j] == 'r' || s_[j] == 'R') {
          if (raw) break;
          raw = true;
        } else {
          if (bytes) break;
          bytes = true;
        }
        ++j;
        if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
          i_ = j;
          return Quoted(t, raw, bytes);
        }
      }
      size_t k = i_;
      while (k < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[k])) || s_[k] == '_')) ++k;
      t.text = std::string(s_.substr(i_, k - i_));
      i_ = k;
      if (t.text == "true") t.kind = Tok::kTrue;
      else if (t.text == "false") t.kind = Tok::kFalse;
      else if (t.text == "null") t.kind = Tok::kNull;
      else if (t.text == "in") t.kind = Tok::kIn;
      else t.kind = Tok::kIdent;
      return t;
    }
    if (c == '"' || c == '\'') return Quoted(t, false, false);
    if (c == '`') {
      // A quoted field name, for map keys that are not identifiers.
      const size_t close = s_.find('`', i_ + 1);
      if (close == std::string_view::npos) return Fail(t, "unterminated quoted identifier");
      t.kind = Tok::kQuotedIdent;
      t.text = std::string(s_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      return t;
    }
    ++i_;
    auto two = [&](char next, Tok yes, Tok no) {
      if (i_ < s_.size() && s_[i_] == next) {
        ++i_;
        return yes;
      }
      return no;
    };
    switch (c) {
      case '(': t.kind = Tok::kLParen; break;
      case ')': t.kind = Tok::kRParen; break;
      case '[': t.kind = Tok::kLBracket; break;
      case ']': t.kind = Tok::kRBracket; break;
      case '{': t.kind = Tok::kLBrace; break;
      case '}': t.kind = Tok::kRBrace; break;
      case '.': t.kind = Tok::kDot; break;
      case ',': t.kind = Tok::kComma; break;
      case ':': t.kind = Tok::kColon; break;
      case '?': t.kind = Tok::kQuestion; break;
      case '+': t.kind = Tok::kPlus; break;
      case '-': t.kind = Tok::kMinus; break;
      case '*': t.kind = Tok::kStar; break;
      case '/': t.kind = Tok::kSlash; break;
      case '%': t.kind = Tok::kPercent; break;
      case '!': t.kind = two('=', Tok::kNe, Tok::kNot); break;
      case '=': t.kind = two('=', Tok::kEq, Tok::kAssign); break;
      case '<': t.kind = two('=', Tok::kLe, Tok::kLt); break;
      case '>': t.kind = two('=', Tok::kGe, Tok::kGt); break;
      case '&': t.kind = two('&', Tok::kAnd, Tok::kError); break;
      case '|': t.kind = two('|', Tok::kOr, Tok::kError); break;
      default: t.kind = Tok::kError; break;
    }
    if (t.kind == Tok::kError || t.kind == Tok::kAssign) {
      t.kind = Tok::kError;
      t.text = "unexpected character '" + std::string(1, c) + "'";
    }
    return t;
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  Token Fail(Token t, std::string message) {
    t.kind = Tok::kError;
    t.text = std::move(message);
    return t;
  }

  Token Number(Token t) {
    const size_t start = i_;
    if (s_[i_] == '0' && i_ + 1 < s_.size() && (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X')) {
      i_ += 2;
      const size_t digits = i_;
      uint64_t v = 0;
      bool overflow = false;
      while (i_ < s_.size() && HexDigit(s_[i_]) >= 0) {
        if (v >> 60) overflow = true;
        v = v * 16 + static_cast<uint64_t>(HexDigit(s_[i_]));
        ++i_;
      }
      if (i_ == digits) return Fail(t, "invalid hexadecimal literal");
      return IntegerSuffix(t, v, overflow);
    }
    size_t j = i_;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    bool is_float = false;
    if (j + 1 < s_.size() && s_[j] == '.' && std::isdigit(static_cast<unsigned char>(s_[j + 1]))) {
      is_float = true;
      ++j;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
        is_float = true;
        while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
        j = k;
      }
    }
    const std::string text(s_.substr(start, j - start));
    i_ = j;
    if (is_float) {
      t.kind = Tok::kDouble;
      t.number = std::strtod(text.c_str(), nullptr);
      return t;
    }
    uint64_t v = 0;
    bool overflow = false;
    for (char c : text) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      v = v * 10 + d;
    }
    return IntegerSuffix(t, v, overflow);
  }

  Token IntegerSuffix(Token t, uint64_t v, bool overflow) {
    if (overflow) return Fail(t, "integer literal out of range");
    t.magnitude = v;
    if (i_ < s_.size() && (s_[i_] == 'u' || s_[i_] == 'U')) {
      ++i_;
      t.kind = Tok::kUint;
    } else {
      t.kind = Tok::kInt;
    }
    return t;
  }

  Token Quoted(Token t, bool raw, bool bytes) {
    const char q = s_[i_];
    const bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == q && s_[i_ + 2] == q;
    i_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return Fail(t, "unterminated string literal");
      const char c = s_[i_];
      if (c == q && (!triple || (i_ + 2 < s_.size() + 0 && s_[i_ + 1] == q && s_[i_ + 2] == q))) {
        i_ += triple ? 3 : 1;
        break;
      }
      if (!triple && (c == '\n' || c == '\r')) return Fail(t, "newline in string literal");
      if (c != '\\' || raw) {
        out.push_back(c);
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return Fail(t, "unterminated string literal");
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '\\': case '?': case '"': case '\'': case '`': out.push_back(e); break;
        case 'x': case 'X': case 'u': case 'U': {
          const int n = (e == 'x' || e == 'X') ? 2 : e == 'u' ? 4 : 8;
          if ((e == 'u' || e == 'U') && bytes) return Fail(t, "unicode escape in bytes literal");
          uint32_t cp = 0;
          for (int k = 0; k < n; ++k) {
            if (i_ >= s_.size() || HexDigit(s_[i_]) < 0) return Fail(t, "invalid escape sequence");
            cp = cp * 16 + static_cast<uint32_t>(HexDigit(s_[i_]));
            ++i_;
          }
          if (bytes) {
            out.push_back(static_cast<char>(cp));
          } else {
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail(t, "invalid unicode code point");
            vez::core::AppendUtf8(out, cp);
          }
          break;
        }
        default:
          if (e >= '0' && e <= '3') {
            uint32_t cp = static_cast<uint32_t>(e - '0');
            for (int k = 0; k < 2; ++k) {
              if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '7') return Fail(t, "invalid octal escape");
              cp = cp * 8 + static_cast<uint32_t>(s_[i_] - '0');
              ++i_;
            }
            if (bytes) {
              out.push_back(static_cast<char>(cp));
            } else {
              vez::core::AppendUtf8(out, cp);
            }
            break;
          }
          return Fail(t, "invalid escape sequence");
      }
    }
    t.kind = bytes ? Tok::kBytes : Tok::kString;
    t.text = std::move(out);
    return t;
  }

  std::string_view s_;
  size_t i_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) { tok_ = lex_.Next(); }

  ExprPtr ParseAll(std::string* error) {
    ExprPtr e = ParseExpr();
    if (e && tok_.kind != Tok::kEnd) Fail("unexpected token at offset " + std::to_string(tok_.pos));
    if (!error_.empty()) {
      *error = error_;
      return nullptr;
    }
    return e;
  }

 private:
  ExprPtr Fail(std::string message) {
    if (error_.empty()) {
      error_ = tok_.kind == Tok::kError ? tok_.text + " at offset " + std::to_string(tok_.pos) : std::move(message);
    }
    return nullptr;
  }

  void Advance() { tok_ = lex_.Next(); }

  bool Expect(Tok kind, const char* what) {
    if (tok_.kind != kind) {
      Fail(std::string("expected ") + what + " at offset " + std::to_string(tok_.pos));
      return false;
    }
    Advance();
    return true;
  }

  // Sets the node's depth from its children; refuses trees past the nesting limit.
  ExprPtr Finish(ExprPtr e) {
    int d = 0;
    if (e->target) d = std::max(d, e->target->depth);
    for (const auto& a : e->args) d = std::max(d, a->depth);
    for (const auto& [k, v] : e->entries) d = std::max({d, k->depth, v->depth});
    e->depth = d + 1;
    if (e->depth > kMaxNestingDepth) return Fail("expression nesting exceeds " + std::to_string(kMaxNestingDepth) + " levels");
    return e;
  }

  ExprPtr Call(Function f, std::vector<ExprPtr> args) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::kCall;
    e->function = f;
    e->args = std::move(args);
    return Finish(std::move(e));
  }

  ExprPtr Binary(Function f, ExprPtr a, ExprPtr b) {
    std::vector<ExprPtr> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return Call(f, std::move(args));
  }

  // Recursion guard: parentheses nest the parser without growing the tree.
  struct Guard {
    explicit Guard(Parser* p) : p(p) { ++p->recursion_; }
    ~Guard() { --p->recursion_; }
    Parser* p;
  };

  ExprPtr ParseExpr() {
    Guard guard(this);
    if (recursion_ > kMaxNestingDepth) return Fail("expression nesting exceeds " + std::to_string(kMaxNestingDepth) + " levels");
    ExprPtr cond = ParseOr();
    if (!cond || tok_.kind != Tok::kQuestion) return cond;
    Advance();
    ExprPtr yes = ParseOr();
    if (!yes || !Expect(Tok::kColon, "':'")) return nullptr;
    ExprPtr no = ParseExpr();
    if (!no) return nullptr;
    std::vector<ExprPtr> args;
    args.push_back(std::move(cond));
    args.push_back(std::move(yes));
    args.push_back(std::move(no));
    return Call(Function::kCond, std::move(args));
  }

  ExprPtr ParseOr() {
    ExprPtr left = ParseAnd();
    while (left && tok_.kind == Tok::kOr) {
      Advance();
      ExprPtr right = ParseAnd();
      if (!right) return nullptr;
      left = Binary(Function::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseAnd() {
    ExprPtr left = ParseRelation();
    while (left && tok_.kind == Tok::kAnd) {
      Advance();
      ExprPtr right = ParseRelation();
      if (!right) return nullptr;
      left = Binary(Function::kAnd, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseRelation() {
    ExprPtr left = ParseAddition();
    while (left) {
      Function f;
      switch (tok_.kind) {
        case Tok::kEq: f = Function::kEq; break;
        case Tok::kNe: f = Function::kNe; break;
        case Tok::kLt: f = Function::kLt; break;
        case Tok::kLe: f = Function::kLe; break;
        case Tok::kGt: f = Function::kGt; break;
        case Tok::kGe: f = Function::kGe; break;
        case Tok::kIn: f = Function::kIn; break;
        default: return left;
      }
      Advance();
      ExprPtr right = ParseAddition();
      if (!right) return nullptr;
      left = Binary(f, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseAddition() {
    ExprPtr left = ParseMultiplication();
    while (left && (tok_.kind == Tok::kPlus || tok_.kind == Tok::kMinus)) {
      const Function f = tok_.kind == Tok::kPlus ? Function::kAdd : Function::kSub;
      Advance();
      ExprPtr right = ParseMultiplication();
      if (!right) return nullptr;
      left = Binary(f, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseMultiplication() {
    ExprPtr left = ParseUnary();
    while (left && (tok_.kind == Tok::kStar || tok_.kind == Tok::kSlash || tok_.kind == Tok::kPercent)) {
      const Function f = tok_.kind == Tok::kStar ? Function::kMul : tok_.kind == Tok::kSlash ? Function::kDiv : Function::kMod;
      Advance();
      ExprPtr right = ParseUnary();
      if (!right) return nullptr;
      left = Binary(f, std::move(left), std::move(right));
    }
    return left;
  }

  ExprPtr ParseUnary() {
    if (tok_.kind == Tok::kNot || tok_.kind == Tok::kMinus) {
      const Tok op = tok_.kind;
      int count = 0;
      while (tok_.kind == op) {
        ++count;
        Advance();
      }
      ExprPtr operand;
      if (op == Tok::kMinus && (tok_.kind == Tok::kInt || tok_.kind == Tok::kDouble)) {
        // A minus directly before a number is part of the literal, so the most negative int
        // can be written.
        --count;
        operand = ParseMember(/*negate_literal=*/true);
      } else {
        operand = ParseMember(false);
      }
      for (int k = 0; operand && k < count; ++k) {
        std::vector<ExprPtr> args;
        args.push_back(std::move(operand));
        operand = Call(op == Tok::kNot ? Function::kNot : Function::kNeg, std::move(args));
      }
      return operand;
    }
    return ParseMember(false);
  }

  ExprPtr ParseMember(bool negate_literal) {
    ExprPtr e = ParsePrimary(negate_literal);
    while (e) {
      if (tok_.kind == Tok::kDot) {
        Advance();
        if (tok_.kind == Tok::kQuestion) return Fail("optional selection is not supported");
        if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kQuotedIdent) {
          return Fail("expected a field name at offset " + std::to_string(tok_.pos));
        }
        const bool quoted = tok_.kind == Tok::kQuotedIdent;
        std::string name = tok_.text;
        Advance();
        if (tok_.kind == Tok::kLParen && !quoted) {
          Advance();
          std::vector<ExprPtr> args;
          if (!ParseList(Tok::kRParen, &args)) return nullptr;
          e = MemberCall(std::move(e), std::move(name), std::move(args));
        } else {
          auto s = std::make_unique<Expr>();
          s->kind = Expr::Kind::kSelect;
          s->name = std::move(name);
          s->target = std::move(e);
          e = Finish(std::move(s));
        }
      } else if (tok_.kind == Tok::kLBracket) {
        Advance();
        if (tok_.kind == Tok::kQuestion) return Fail("optional index is not supported");
        ExprPtr index = ParseExpr();
        if (!index || !Expect(Tok::kRBracket, "']'")) return nullptr;
        e = Binary(Function::kIndex, std::move(e), std::move(index));
      } else {
        break;
      }
    }
    return e;
  }

  // Comma-separated expressions up to `close`, a trailing comma allowed.
  bool ParseList(Tok close, std::vector<ExprPtr>* out) {
    while (tok_.kind != close) {
      ExprPtr e = ParseExpr();
      if (!e) return false;
      out->push_back(std::move(e));
      if (tok_.kind != Tok::kComma) break;
      Advance();
    }
    return Expect(close, close == Tok::kRParen ? "')'" : "']'");
  }

  ExprPtr MemberCall(ExprPtr target, std::string name, std::vector<ExprPtr> args) {
    static const struct {
      const char* name;
      Macro macro;
      size_t arity;
    } kMacros[] = {{"all", Macro::kAll, 2},           {"exists", Macro::kExists, 2}, {"exists_one", Macro::kExistsOne, 2},
                   {"map", Macro::kMap, 2},           {"map", Macro::kMapFilter, 3}, {"filter", Macro::kFilter, 2}};
    for (const auto& m : kMacros) {
      if (name != m.name || args.size() != m.arity) continue;
      if (args[0]->kind != Expr::Kind::kIdent) return Fail(name + "() variable must be a simple name");
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::kMacro;
      e->macro = m.macro;
      e->name = args[0]->name;
      e->target = std::move(target);
      for (size_t k = 1; k < args.size(); ++k) e->args.push_back(std::move(args[k]));
      return Finish(std::move(e));
    }
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::kCall;
    e->name = std::move(name);
    e->target = std::move(target);
    e->args = std::move(args);
    return Finish(std::move(e));
  }

  ExprPtr Constant(Value v) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::kConst;
    e->constant = std::move(v);
    Advance();
    return e;
  }

  ExprPtr ParsePrimary(bool negate_literal) {
    switch (tok_.kind) {
      case Tok::kInt: {
        const uint64_t m = tok_.magnitude;
        const uint64_t limit = negate_literal ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        if (m > limit) return Fail("integer literal out of range");
        return Constant(Value::Int(negate_literal ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m)));
      }
      case Tok::kUint: return Constant(Value::Uint(tok_.magnitude));
      case Tok::kDouble: return Constant(Value::Double(negate_literal ? -tok_.number : tok_.number));
      case Tok::kString: return Constant(Value::String(tok_.text));
      case Tok::kBytes: return Constant(Value::Bytes(tok_.text));
      case Tok::kTrue: return Constant(Value::Bool(true));
      case Tok::kFalse: return Constant(Value::Bool(false));
      case Tok::kNull: return Constant(Value());
      case Tok::kLParen: {
        Advance();
        ExprPtr e = ParseExpr();
        if (!e || !Expect(Tok::kRParen, "')'")) return nullptr;
        return e;
      }
      case Tok::kLBracket: {
        Advance();
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::kList;
        if (!ParseList(Tok::kRBracket, &e->args)) return nullptr;
        return Finish(std::move(e));
      }
      case Tok::kLBrace: {
        Advance();
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::kMap;
        while (tok_.kind != Tok::kRBrace) {
          ExprPtr k = ParseExpr();
          if (!k || !Expect(Tok::kColon, "':'")) return nullptr;
          ExprPtr v = ParseExpr();
          if (!v) return nullptr;
          e->entries.emplace_back(std::move(k), std::move(v));
          if (tok_.kind != Tok::kComma) break;
          Advance();
        }
        if (!Expect(Tok::kRBrace, "'}'")) return nullptr;
        return Finish(std::move(e));
      }
      case Tok::kDot:
        Advance();
        if (tok_.kind != Tok::kIdent) return Fail("expected a name after '.'");
        return ParsePrimary(false);
      case Tok::kIdent: {
        std::string name = tok_.text;
        if (IsReserved(name)) return Fail("reserved identifier '" + name + "'");
        Advance();
        if (tok_.kind == Tok::kLBrace) return Fail("message construction is not supported");
        if (tok_.kind != Tok::kLParen) {
          auto e = std::make_unique<Expr>();
          e->kind = Expr::Kind::kIdent;
          e->name = std::move(name);
          return e;
        }
        Advance();
        std::vector<ExprPtr> args;
        if (!ParseList(Tok::kRParen, &args)) return nullptr;
        if (name == "has" && args.size() == 1) {
          if (args[0]->kind != Expr::Kind::kSelect) return Fail("invalid argument to has() macro");
          args[0]->kind = Expr::Kind::kHas;
          return std::move(args[0]);
        }
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::kCall;
        e->name = std::move(name);
        e->args = std::move(args);
        return Finish(std::move(e));
      }
      case Tok::kEnd: return Fail("unexpected end of expression");
      default: return Fail("unexpected token at offset " + std::to_string(tok_.pos));
    }
  }

  Lexer lex_;
  Token tok_;
  std::string error_;
  int recursion_ = 0;
};

}  // namespace

ExprPtr Parse(std::string_view text, std::string* error) {
  Parser p(text);
  return p.ParseAll(error);
}

}  // namespace norvik::cel
