/*
 * Declares options into a definitions map and turns an argument vector into a result map by
 * looking each option up by short code or long name. AddParameter stores each record in three
 * places. ParseCommandLine checks each argument's shape and finds its record through a key chain.
 * It then writes either the typed value after "=" or the record's default. PrintHelp walks the
 * declaration-order list, and refused arguments never stop parsing; they are logged and appended
 * to "unknownParameters".
 */
#include "kavo/variant_utils/commandline.h"

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "variant_utils_log.h"

namespace kavo {
namespace variant {

namespace {

// Covers decimal, hex and signed numbers, but also lets words like "face" through; the
// full-conversion checks in typeValue turn those back into text.
bool numberChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == '+' ||
         c == '-' || c == '.';
}

// The typing rules of an option's value (not empty).
Variant typeValue(const char* text) {
  // stop ends at the first character outside the set, and any such character keeps the value as
  // text, e.g. "12kb".
  size_t stop = 0;
  bool dot = false;
  while (text[stop] != '\0' && numberChar(text[stop])) {
    if (text[stop] == '.') dot = true;
    ++stop;
  }
  if (stop == 0 || text[stop] != '\0') return Variant(text);
  char* end = nullptr;
  errno = 0;
  if (dot) {
    const double d = std::strtod(text, &end);
    // strtod must consume the whole value: "1.2.3" stops after "1.2", so it stays text.
    if (end != text + stop) return Variant(text);
    // Casting a double beyond 64 bits is undefined; no such double is a 64-bit integer anyway.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      const int64_t whole = static_cast<int64_t>(d);
      // Whole doubles become Int64: "2.0" gives Int64 2, while "2.5" stays Double 2.5.
      if (static_cast<double>(whole) == d) return Variant(whole);
    }
    return Variant(d);
  }
  // Base 0 follows C prefixes: "0x1F" gives 31, "010" gives octal 8, and "09" stops at the 9 and
  // stays text.
  const long long v = std::strtoll(text, &end, 0);
  // ERANGE means the value is beyond the long long range, so it stays text whatever its sign.
  if (end != text + stop || errno == ERANGE) return Variant(text);
  if (text[0] == '-') return Variant(static_cast<int64_t>(v));
  // Without a leading "-" the value is UInt64, even for "+5".
  return Variant(static_cast<uint64_t>(v));
}

void unknown(Variant& result, const char* arg) {
  VU_LOG("ParseCommandLine", LOG_LEVEL_WARNING, 0, "unknown parameter detected: `%s`", arg);
  // Index -1 appends, which keeps refused arguments in the order given.
  result["unknownParameters"][-1] = arg;
}

}  // namespace

void AddParameter(Variant& definitions, char shortName, const char* longName, const char* description,
                  const Variant& defaultValue) {
  Variant record(VariantType::Map);
  record["longName"] = longName;
  record["shortName"] = static_cast<int8_t>(shortName);
  record["description"] = description;
  record["defaultValue"] = defaultValue;
  // The code is taken as unsigned char, so a negative char maps to 128..255; a later record with
  // the same short or long name replaces the earlier one in that index, while "all" keeps both.
  definitions["byShortName"][static_cast<unsigned char>(shortName)] = record;
  definitions["byLongName"][longName ? longName : ""] = record;
  definitions["all"][-1] = std::move(record);
}

void ParseCommandLine(int argc, const char** argv, Variant& definitions, Variant& result) {
  definitions.IsArray(false);
  definitions["byShortName"].IsArray(false);
  definitions["byLongName"].IsArray(false);

  for (int i = 1; i < argc && argv != nullptr; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr) continue;
    const size_t len = std::strlen(arg);
    // Refuses arguments shorter than two characters or not starting with "-", e.g. "-" or
    // "file.txt".
    if (len < 2 || arg[0] != '-') {
      unknown(result, arg);
      continue;
    }
    const char* eq = std::strchr(arg, '=');
    const size_t nameLen = eq ? static_cast<size_t>(eq - arg) : len;
    const char* value = eq ? eq + 1 : "";
    // The name before "=" needs at least two characters, so "-=3" is refused.
    if (nameLen < 2) {
      unknown(result, arg);
      continue;
    }
    std::string chain;
    if (arg[1] != '-') {
      // A short option is exactly "-c" or "-c=value"; "-ab" is refused.
      if (nameLen != 2) {
        unknown(result, arg);
        continue;
      }
      // E.g. "-v" looks up "byShortName/[118]", the code of "v".
      chain = "byShortName/[" + std::to_string(static_cast<unsigned char>(arg[1])) + "]";
    } else {
      chain = "byLongName/";
      chain.append(arg + 2, nameLen - 2);
    }
    // Only a record with a string longName counts, and the value is stored under that long name,
    // so a short and a long spelling of one option fill the same entry and the later one wins.
    const Variant* record = definitions.GetKeyChain(VariantType::Any, chain, false);
    const Variant* name = record ? record->Find("longName") : nullptr;
    if (name == nullptr || !name->IsString()) {
      unknown(result, arg);
      continue;
    }
    Variant& slot = result["parameters"][name->AsString()];
    // An empty value ("--name" or "--name=") stores the declared default, or an empty Variant when
    // the record has none.
    if (*value == '\0') {
      const Variant* def = record->Find("defaultValue");
      slot = def ? *def : Variant();
    } else {
      slot = typeValue(value);
    }
  }

  result.Compact();

  // With no argv[0] the executed name is "" and realpath is not called.
  const char* executed = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
  Variant& commandLine = result["commandLine"];
  commandLine["executed"] = executed;
  char buf[4096];
  // A path that cannot be resolved is stored as empty text.
  const char* full = *executed ? ::realpath(executed, buf) : nullptr;
  commandLine["fullPath"] = full ? full : "";
}

void PrintHelp(const char* programName, Variant& definitions) {
  definitions.IsArray(false);
  Variant& all = definitions["all"];
  all.IsArray(true);
  std::string out;
  char line[256];
  // Formats into the 256-byte buffer; a longer result is formatted again into a string sized from
  // the first count, e.g. n = 300 gives a 301-byte string of which 300 bytes are appended.
  auto append = [&](const char* fmt, auto... args) {
    const int n = std::snprintf(line, sizeof line, fmt, args...);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof line) {
      out.append(line, static_cast<size_t>(n));
    } else {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(&big[0], big.size(), fmt, args...);
      out.append(big.data(), static_cast<size_t>(n));
    }
  };
  append("%s <option>[=<value>]\n", programName ? programName : "");
  for (auto it = all.num_begin(); it != all.num_end(); ++it) {
    const Variant& record = it->second;
    const Variant* shortName = record.Find("shortName");
    const Variant* longName = record.Find("longName");
    const Variant* description = record.Find("description");
    const Variant* def = record.Find("defaultValue");
    // Each line is "\t-c\t--name", then an optional default and " - description".
    append("\t-%c\t--%s", static_cast<int>(static_cast<char>(shortName ? shortName->AsInt64() : 0)),
           longName ? longName->AsCString() : "");
    if (def != nullptr) {
      // Double and Bool are tested before the general numeric case so they keep their own formats
      // (three decimals, 0 or 1); defaults of other kinds print nothing.
      if (def->IsDouble()) {
        append(" [=%.3f]", def->AsDouble());
      } else if (def->IsBool()) {
        append(" [=%d]", def->AsBool() ? 1 : 0);
      } else if (def->IsNumeric()) {
        append(" [=%lld]", static_cast<long long>(def->AsInt64()));
      } else if (def->IsString()) {
        append(" [=\"%s\"]", def->AsCString());
      }
    }
    append(" - %s\n", description ? description->AsCString() : "");
  }
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace variant
}  // namespace kavo
