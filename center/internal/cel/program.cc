#include "center/internal/cel/program.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "center/internal/cel/functions.h"
#include "center/internal/cel/parser.h"
#include "go/format.h"

namespace norvik::cel {

namespace {

// ---------------------------------------------------------------------------------------------
// Checking

struct Member {
  const char* name;
  Function function;
  int global_arity;  // -1: not callable as a global function
  int member_arity;  // -1: not callable on a receiver
};

constexpr Member kStandard[] = {
    {"size", Function::kSize, 1, 0},
    {"contains", Function::kContains, -1, 1},
    {"startsWith", Function::kStartsWith, -1, 1},
    {"endsWith", Function::kEndsWith, -1, 1},
    {"matches", Function::kMatches, 2, 1},
    {"int", Function::kToInt, 1, -1},
    {"uint", Function::kToUint, 1, -1},
    {"double", Function::kToDouble, 1, -1},
    {"string", Function::kToString, 1, -1},
    {"bool", Function::kToBool, 1, -1},
    {"bytes", Function::kToBytes, 1, -1},
    {"dyn", Function::kDyn, 1, -1},
};

class Checker {
 public:
  explicit Checker(const std::vector<std::string>& variables) : variables_(variables) {}

  bool Check(Expr* e, std::string* error) {
    switch (e->kind) {
      case Expr::Kind::kConst: return true;
      case Expr::Kind::kIdent: {
        for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
          if (*it == e->name) return true;
        }
        for (const auto& v : variables_) {
          if (v == e->name) return true;
        }
        *error = "undeclared reference to '" + e->name + "'";
        return false;
      }
      case Expr::Kind::kSelect:
      case Expr::Kind::kHas: return Check(e->target.get(), error);
      case Expr::Kind::kList:
        for (auto& a : e->args) {
          if (!Check(a.get(), error)) return false;
        }
        return true;
      case Expr::Kind::kMap:
        for (auto& [k, v] : e->entries) {
          if (!Check(k.get(), error) || !Check(v.get(), error)) return false;
        }
        return true;
      case Expr::Kind::kMacro: {
        if (!Check(e->target.get(), error)) return false;
        scope_.push_back(e->name);
        for (auto& a : e->args) {
          if (!Check(a.get(), error)) return false;
        }
        scope_.pop_back();
        return true;
      }
      case Expr::Kind::kCall: break;
    }
    if (e->target && !Check(e->target.get(), error)) return false;
    for (auto& a : e->args) {
      if (!Check(a.get(), error)) return false;
    }
    if (e->function != Function::kUnknown) return true;  // an operator
    const int arity = static_cast<int>(e->args.size());
    bool named = false;
    for (const Member& m : kStandard) {
      if (e->name != m.name) continue;
      named = true;
      if ((e->target ? m.member_arity : m.global_arity) == arity) {
        e->function = m.function;
        return true;
      }
    }
    if (!e->target) {
      for (const CenterFunction& f : CenterFunctions()) {
        if (e->name != f.name) continue;
        named = true;
        if (f.arity == e->args.size()) {
          e->function = f.function;
          return true;
        }
      }
    }
    if (!named) {
      *error = "undeclared reference to '" + e->name + "'";
    } else {
      *error = "found no matching overload for '" + e->name + "' applied to " + std::to_string(arity) +
               (arity == 1 ? " argument" : " arguments") + (e->target ? " and a receiver" : "");
    }
    return false;
  }

 private:
  const std::vector<std::string>& variables_;
  std::vector<std::string> scope_;
};

// ---------------------------------------------------------------------------------------------
// Evaluation

Value NoOverload(const char* op, const Value& a) {
  return Value::Error(std::string("no such overload: ") + op + "(" + a.TypeName() + ")");
}

Value NoOverload(const char* op, const Value& a, const Value& b) {
  return Value::Error(std::string("no such overload: ") + a.TypeName() + " " + op + " " + b.TypeName());
}

Value Overflow() { return Value::Error("integer overflow"); }

size_t Utf8Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Compiled regular expressions, shared by every evaluation; bounded so that computed patterns
// cannot grow it without end.
std::shared_ptr<const re2::RE2> Regex(const std::string& pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  if (cache.size() >= 256) cache.clear();
  cache.emplace(pattern, re);
  return re;
}

class Interpreter {
 public:
  Interpreter(const Activation& activation, const Limits& limits)
      : activation_(activation), steps_left_(limits.max_steps), bytes_left_(limits.max_value_bytes) {}

  Value Eval(const Expr& e) {
    if (aborted_) return abort_;
    if (--steps_left_ < 0) return Abort("evaluation step budget exceeded");
    switch (e.kind) {
      case Expr::Kind::kConst: return e.constant;
      case Expr::Kind::kIdent: return Ident(e.name);
      case Expr::Kind::kSelect: {
        Value operand = Eval(*e.target);
        return Select(operand, e.name, false);
      }
      case Expr::Kind::kHas: {
        Value operand = Eval(*e.target);
        return Select(operand, e.name, true);
      }
      case Expr::Kind::kList: {
        List items;
        items.reserve(e.args.size());
        for (const auto& a : e.args) {
          Value v = Eval(*a);
          if (v.is_error()) return v;
          items.push_back(std::move(v));
        }
        return Charge(Value::ListOf(std::move(items)));
      }
      case Expr::Kind::kMap: {
        auto map = std::make_shared<Map>();
        for (const auto& [ke, ve] : e.entries) {
          Value k = Eval(*ke);
          if (k.is_error()) return k;
          Value v = Eval(*ve);
          if (v.is_error()) return v;
          if (k.kind() == Value::Kind::kDouble || k.kind() == Value::Kind::kNull || k.kind() == Value::Kind::kBytes ||
              k.kind() == Value::Kind::kList || k.kind() == Value::Kind::kMap) {
            return Value::Error(std::string("unsupported key type: ") + k.TypeName());
          }
          if (!map->Insert(k, std::move(v))) return Value::Error("Failed with repeated key");
        }
        return Charge(Value::MapOf(std::move(map)));
      }
      case Expr::Kind::kMacro: return EvalMacro(e);
      case Expr::Kind::kCall: return EvalCall(e);
    }
    return Value::Error("unknown expression");
  }

 private:
  Value Abort(std::string message) {
    if (!aborted_) {
      aborted_ = true;
      abort_ = Value::Error(std::move(message));
    }
    return abort_;
  }

  // Counts a value the evaluation built against the size budget.
  Value Charge(Value v) {
    int64_t size = 0;
    switch (v.kind()) {
      case Value::Kind::kString:
      case Value::Kind::kBytes: size = static_cast<int64_t>(v.text().size()); break;
      case Value::Kind::kList: size = 16 * static_cast<int64_t>(v.list().size()); break;
      case Value::Kind::kMap: size = 48 * static_cast<int64_t>(v.map().size()); break;
      default: return v;
    }
    bytes_left_ -= size;
    if (bytes_left_ < 0) return Abort("evaluation value size budget exceeded");
    return v;
  }

  Value Ident(const std::string& name) {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (*it->first == name) return it->second;
    }
    const Value* v = activation_.Find(name);
    if (v == nullptr) return Value::Error("no such attribute: " + name);
    return *v;
  }

  Value Select(const Value& operand, const std::string& field, bool test_only) {
    if (operand.is_error()) return operand;
    if (operand.kind() != Value::Kind::kMap) {
      return Value::Error(std::string("type '") + operand.TypeName() + "' does not support field selection");
    }
    const Value* v = operand.map().FindString(field);
    if (test_only) return Value::Bool(v != nullptr);
    if (v == nullptr) return Value::Error("no such key: " + field);
    return *v;
  }

  Value EvalMacro(const Expr& e) {
    Value range = Eval(*e.target);
    if (range.is_error()) return range;
    std::vector<Value> items;
    const List* list = nullptr;
    if (range.kind() == Value::Kind::kList) {
      list = &range.list();
    } else if (range.kind() == Value::Kind::kMap) {
      items.reserve(range.map().size());
      for (const auto& [k, entry] : range.map().entries()) items.push_back(entry.first);
      list = &items;
    } else {
      return Value::Error(std::string("expression of type '") + range.TypeName() + "' cannot be the range of a comprehension");
    }
    scope_.emplace_back(&e.name, Value());
    const size_t slot = scope_.size() - 1;
    Value result = RunMacro(e, *list, slot);
    scope_.pop_back();
    return result;
  }

  Value RunMacro(const Expr& e, const List& items, size_t slot) {
    const Expr& pred = *e.args[0];
    switch (e.macro) {
      case Macro::kAll:
      case Macro::kExists: {
        const bool all = e.macro == Macro::kAll;
        Value err;
        for (const Value& item : items) {
          if (--steps_left_ < 0) return Abort("evaluation step budget exceeded");
          scope_[slot].second = item;
          Value v = Eval(pred);
          if (aborted_) return abort_;
          if (v.kind() == Value::Kind::kBool) {
            if (v.bool_value() != all) return Value::Bool(!all);
          } else if (err.is_null()) {
            err = v.is_error() ? v : Value::Error("no matching overload for predicate of type " + std::string(v.TypeName()));
          }
        }
        if (!err.is_null()) return err;
        return Value::Bool(all);
      }
      case Macro::kExistsOne: {
        int64_t count = 0;
        for (const Value& item : items) {
          if (--steps_left_ < 0) return Abort("evaluation step budget exceeded");
          scope_[slot].second = item;
          Value v = Eval(pred);
          if (v.is_error()) return v;
          if (v.kind() != Value::Kind::kBool) return NoOverload("exists_one", v);
          count += v.bool_value();
        }
        return Value::Bool(count == 1);
      }
      case Macro::kMap:
      case Macro::kMapFilter:
      case Macro::kFilter: {
        List out;
        for (const Value& item : items) {
          if (--steps_left_ < 0) return Abort("evaluation step budget exceeded");
          scope_[slot].second = item;
          if (e.macro != Macro::kMap) {
            Value keep = Eval(pred);
            if (keep.is_error()) return keep;
            if (keep.kind() != Value::Kind::kBool) return NoOverload("filter", keep);
            if (!keep.bool_value()) continue;
          }
          if (e.macro == Macro::kFilter) {
            out.push_back(item);
          } else {
            Value v = Eval(e.macro == Macro::kMap ? pred : *e.args[1]);
            if (v.is_error()) return v;
            out.push_back(std::move(v));
          }
          bytes_left_ -= 16;
          if (bytes_left_ < 0) return Abort("evaluation value size budget exceeded");
        }
        return Value::ListOf(std::move(out));
      }
    }
    return Value::Error("unknown macro");
  }

  Value Logical(const Expr& e, bool is_and) {
    // Either side decides the result on its own; an error only counts when the other side
    // cannot decide.
    Value a = Eval(*e.args[0]);
    if (aborted_) return abort_;
    if (a.kind() == Value::Kind::kBool && a.bool_value() != is_and) return a;
    Value b = Eval(*e.args[1]);
    if (aborted_) return abort_;
    if (b.kind() == Value::Kind::kBool && b.bool_value() != is_and) return b;
    if (a.is_error()) return a;
    if (b.is_error()) return b;
    if (a.kind() != Value::Kind::kBool) return NoOverload(is_and ? "&&" : "||", a, b);
    if (b.kind() != Value::Kind::kBool) return NoOverload(is_and ? "&&" : "||", a, b);
    return Value::Bool(is_and);
  }

  Value EvalCall(const Expr& e) {
    switch (e.function) {
      case Function::kAnd: return Logical(e, true);
      case Function::kOr: return Logical(e, false);
      case Function::kCond: {
        Value c = Eval(*e.args[0]);
        if (c.is_error()) return c;
        if (c.kind() != Value::Kind::kBool) return NoOverload("_?_:_", c);
        return Eval(*e.args[c.bool_value() ? 1 : 2]);
      }
      default: break;
    }
    std::vector<Value> args;
    args.reserve(e.args.size() + 1);
    if (e.target) {
      Value t = Eval(*e.target);
      if (t.is_error()) return t;
      args.push_back(std::move(t));
    }
    for (const auto& a : e.args) {
      Value v = Eval(*a);
      if (v.is_error()) return v;
      args.push_back(std::move(v));
    }
    return Apply(e.function, args);
  }

  Value Apply(Function f, const std::vector<Value>& args) {
    using K = Value::Kind;
    switch (f) {
      case Function::kAdd: return Charge(Add(args[0], args[1]));
      case Function::kSub:
      case Function::kMul:
      case Function::kDiv:
      case Function::kMod: return Arith(f, args[0], args[1]);
      case Function::kNeg: {
        const Value& a = args[0];
        if (a.kind() == K::kInt) {
          if (a.int_value() == INT64_MIN) return Overflow();
          return Value::Int(-a.int_value());
        }
        if (a.kind() == K::kDouble) return Value::Double(-a.double_value());
        return NoOverload("-", a);
      }
      case Function::kNot:
        if (args[0].kind() != K::kBool) return NoOverload("!", args[0]);
        return Value::Bool(!args[0].bool_value());
      case Function::kEq: return Value::Bool(Equal(args[0], args[1]));
      case Function::kNe: return Value::Bool(!Equal(args[0], args[1]));
      case Function::kLt:
      case Function::kLe:
      case Function::kGt:
      case Function::kGe: {
        int order;
        bool unordered;
        if (!Compare(args[0], args[1], &order, &unordered)) {
          return NoOverload(f == Function::kLt ? "<" : f == Function::kLe ? "<=" : f == Function::kGt ? ">" : ">=", args[0],
                            args[1]);
        }
        if (unordered) return Value::Bool(false);
        const bool r = f == Function::kLt ? order < 0 : f == Function::kLe ? order <= 0 : f == Function::kGt ? order > 0 : order >= 0;
        return Value::Bool(r);
      }
      case Function::kIn: {
        const Value& c = args[1];
        if (c.kind() == K::kList) {
          for (const Value& item : c.list()) {
            if (Equal(args[0], item)) return Value::Bool(true);
          }
          return Value::Bool(false);
        }
        if (c.kind() == K::kMap) return Value::Bool(c.map().Find(args[0]) != nullptr);
        return NoOverload("in", args[0], c);
      }
      case Function::kIndex: return Index(args[0], args[1]);
      case Function::kSize: {
        const Value& a = args[0];
        switch (a.kind()) {
          case K::kString: return Value::Int(static_cast<int64_t>(Utf8Length(a.text())));
          case K::kBytes: return Value::Int(static_cast<int64_t>(a.text().size()));
          case K::kList: return Value::Int(static_cast<int64_t>(a.list().size()));
          case K::kMap: return Value::Int(static_cast<int64_t>(a.map().size()));
          default: return NoOverload("size", a);
        }
      }
      case Function::kContains:
      case Function::kStartsWith:
      case Function::kEndsWith: {
        const Value& s = args[0];
        const Value& p = args[1];
        if (s.kind() != K::kString || p.kind() != K::kString) return NoOverload("string function", s, p);
        const std::string& t = s.text();
        const std::string& q = p.text();
        bool r;
        if (f == Function::kContains) r = t.find(q) != std::string::npos;
        else if (f == Function::kStartsWith) r = t.compare(0, q.size(), q) == 0 && t.size() >= q.size();
        else r = t.size() >= q.size() && t.compare(t.size() - q.size(), q.size(), q) == 0;
        return Value::Bool(r);
      }
      case Function::kMatches: {
        const Value& s = args[0];
        const Value& p = args[1];
        if (s.kind() != K::kString || p.kind() != K::kString) return NoOverload("matches", s, p);
        auto re = Regex(p.text());
        if (!re->ok()) return Value::Error("invalid regular expression: " + re->error());
        return Value::Bool(re2::RE2::PartialMatch(s.text(), *re));
      }
      case Function::kToInt: return ToInt(args[0]);
      case Function::kToUint: return ToUint(args[0]);
      case Function::kToDouble: return ToDouble(args[0]);
      case Function::kToString: return Charge(ToString(args[0]));
      case Function::kToBool: return ToBool(args[0]);
      case Function::kToBytes:
        if (args[0].kind() == K::kBytes) return args[0];
        if (args[0].kind() == K::kString) return Value::Bytes(args[0].text());
        return NoOverload("bytes", args[0]);
      case Function::kDyn: return args[0];
      default: return Charge(CallCenterFunction(f, args));
    }
  }

  static Value Add(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.kind() != b.kind()) return NoOverload("+", a, b);
    switch (a.kind()) {
      case K::kInt: {
        int64_t r;
        if (__builtin_add_overflow(a.int_value(), b.int_value(), &r)) return Overflow();
        return Value::Int(r);
      }
      case K::kUint: {
        uint64_t r;
        if (__builtin_add_overflow(a.uint_value(), b.uint_value(), &r)) return Overflow();
        return Value::Uint(r);
      }
      case K::kDouble: return Value::Double(a.double_value() + b.double_value());
      case K::kString: return Value::String(a.text() + b.text());
      case K::kBytes: return Value::Bytes(a.text() + b.text());
      case K::kList: {
        if (a.list().empty()) return b;
        if (b.list().empty()) return a;
        List out;
        out.reserve(a.list().size() + b.list().size());
        out.insert(out.end(), a.list().begin(), a.list().end());
        out.insert(out.end(), b.list().begin(), b.list().end());
        return Value::ListOf(std::move(out));
      }
      default: return NoOverload("+", a, b);
    }
  }

  static Value Arith(Function f, const Value& a, const Value& b) {
    using K = Value::Kind;
    const char* op = f == Function::kSub ? "-" : f == Function::kMul ? "*" : f == Function::kDiv ? "/" : "%";
    if (a.kind() != b.kind()) return NoOverload(op, a, b);
    if (a.kind() == K::kInt) {
      const int64_t x = a.int_value(), y = b.int_value();
      int64_t r;
      switch (f) {
        case Function::kSub:
          if (__builtin_sub_overflow(x, y, &r)) return Overflow();
          return Value::Int(r);
        case Function::kMul:
          if (__builtin_mul_overflow(x, y, &r)) return Overflow();
          return Value::Int(r);
        case Function::kDiv:
          if (y == 0) return Value::Error("division by zero");
          if (x == INT64_MIN && y == -1) return Overflow();
          return Value::Int(x / y);
        default:
          if (y == 0) return Value::Error("modulus by zero");
          if (x == INT64_MIN && y == -1) return Overflow();
          return Value::Int(x % y);
      }
    }
    if (a.kind() == K::kUint) {
      const uint64_t x = a.uint_value(), y = b.uint_value();
      uint64_t r;
      switch (f) {
        case Function::kSub:
          if (__builtin_sub_overflow(x, y, &r)) return Overflow();
          return Value::Uint(r);
        case Function::kMul:
          if (__builtin_mul_overflow(x, y, &r)) return Overflow();
          return Value::Uint(r);
        case Function::kDiv:
          if (y == 0) return Value::Error("division by zero");
          return Value::Uint(x / y);
        default:
          if (y == 0) return Value::Error("modulus by zero");
          return Value::Uint(x % y);
      }
    }
    if (a.kind() == K::kDouble && f != Function::kMod) {
      const double x = a.double_value(), y = b.double_value();
      return Value::Double(f == Function::kSub ? x - y : f == Function::kMul ? x * y : x / y);
    }
    return NoOverload(op, a, b);
  }

  static Value Index(const Value& c, const Value& i) {
    using K = Value::Kind;
    if (c.kind() == K::kList) {
      int64_t n;
      if (i.kind() == K::kInt) {
        n = i.int_value();
      } else if (i.kind() == K::kUint) {
        n = i.uint_value() > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(i.uint_value());
      } else if (i.kind() == K::kDouble) {
        const double d = i.double_value();
        if (d != std::trunc(d) || !(d > -9.3e18 && d < 9.3e18)) return Value::Error("unsupported index value");
        n = static_cast<int64_t>(d);
      } else {
        return NoOverload("[]", c, i);
      }
      if (n < 0 || static_cast<uint64_t>(n) >= c.list().size()) {
        return Value::Error("index out of bounds: " + std::to_string(n));
      }
      return c.list()[static_cast<size_t>(n)];
    }
    if (c.kind() == K::kMap) {
      const Value* v = c.map().Find(i);
      if (v == nullptr) return Value::Error("no such key: " + TextForm(i));
      return *v;
    }
    return NoOverload("[]", c, i);
  }

  static Value ToInt(const Value& a) {
    using K = Value::Kind;
    switch (a.kind()) {
      case K::kInt: return a;
      case K::kUint:
        if (a.uint_value() > static_cast<uint64_t>(INT64_MAX)) return Value::Error("int range error");
        return Value::Int(static_cast<int64_t>(a.uint_value()));
      case K::kDouble: {
        const double d = a.double_value();
        if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0) || d == -9223372036854775808.0) {
          // -2^63 itself is representable but CEL refuses the boundary, as its range check is
          // exclusive on both ends.
          return Value::Error("int range error");
        }
        return Value::Int(static_cast<int64_t>(d));
      }
      case K::kString: {
        const std::string& s = a.text();
        if (s.empty()) return Value::Error("cannot convert empty string to int");
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(s.c_str(), &end, 10);
        if (errno != 0 || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
          return Value::Error("cannot convert string to int: " + s);
        }
        return Value::Int(v);
      }
      default: return NoOverload("int", a);
    }
  }

  static Value ToUint(const Value& a) {
    using K = Value::Kind;
    switch (a.kind()) {
      case K::kUint: return a;
      case K::kInt:
        if (a.int_value() < 0) return Value::Error("uint range error");
        return Value::Uint(static_cast<uint64_t>(a.int_value()));
      case K::kDouble: {
        const double d = a.double_value();
        if (!(d > -1.0 && d < 18446744073709551616.0)) return Value::Error("uint range error");
        return Value::Uint(static_cast<uint64_t>(d));
      }
      case K::kString: {
        const std::string& s = a.text();
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return Value::Error("cannot convert string to uint: " + s);
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
        if (errno != 0 || end != s.c_str() + s.size()) return Value::Error("cannot convert string to uint: " + s);
        return Value::Uint(v);
      }
      default: return NoOverload("uint", a);
    }
  }

  static Value ToDouble(const Value& a) {
    using K = Value::Kind;
    switch (a.kind()) {
      case K::kDouble: return a;
      case K::kInt: return Value::Double(static_cast<double>(a.int_value()));
      case K::kUint: return Value::Double(static_cast<double>(a.uint_value()));
      case K::kString: {
        const std::string& s = a.text();
        char* end = nullptr;
        if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return Value::Error("cannot convert string to double: " + s);
        const double d = std::strtod(s.c_str(), &end);
        if (end != s.c_str() + s.size() || s.find_first_of("xX") != std::string::npos) {
          return Value::Error("cannot convert string to double: " + s);
        }
        return Value::Double(d);
      }
      default: return NoOverload("double", a);
    }
  }

  static Value ToString(const Value& a) {
    using K = Value::Kind;
    switch (a.kind()) {
      case K::kString: return a;
      case K::kBool: return Value::String(a.bool_value() ? "true" : "false");
      case K::kInt: return Value::String(std::to_string(a.int_value()));
      case K::kUint: return Value::String(std::to_string(a.uint_value()));
      case K::kDouble: return Value::String(go::FormatFloat(a.double_value()));
      case K::kBytes:
        if (!ValidUtf8(a.text())) return Value::Error("invalid UTF-8 in bytes, cannot convert to string");
        return Value::String(a.text());
      default: return NoOverload("string", a);
    }
  }

  static Value ToBool(const Value& a) {
    using K = Value::Kind;
    if (a.kind() == K::kBool) return a;
    if (a.kind() != K::kString) return NoOverload("bool", a);
    static constexpr const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* t : kTrue) {
      if (a.text() == t) return Value::Bool(true);
    }
    for (const char* t : kFalse) {
      if (a.text() == t) return Value::Bool(false);
    }
    return Value::Error("type conversion error from 'string' to 'bool'");
  }

  const Activation& activation_;
  int64_t steps_left_;
  int64_t bytes_left_;
  bool aborted_ = false;
  Value abort_;
  std::vector<std::pair<const std::string*, Value>> scope_;
};

}  // namespace

std::shared_ptr<const Program> Program::Compile(std::string_view text, const std::vector<std::string>& variables,
                                                std::string* error) {
  ExprPtr root = Parse(text, error);
  if (!root) return nullptr;
  Checker checker(variables);
  if (!checker.Check(root.get(), error)) return nullptr;
  auto program = std::shared_ptr<Program>(new Program());
  program->root_ = std::move(root);
  return program;
}

Value Program::Evaluate(const Activation& activation, const Limits& limits) const {
  Interpreter interpreter(activation, limits);
  return interpreter.Eval(*root_);
}

}  // namespace norvik::cel
