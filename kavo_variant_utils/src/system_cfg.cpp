/*
 * Manages exclusive edits of "/tmp/system.cfg" through a SystemCfgManager that holds an
 * interprocess lock and a Variant tree. init() takes the lock and fills the tree by readFile().
 * get and set translate a dotted key with keyParts() and walk the tree, and every set writes the
 * file again through writeFile(). Lines coming in are rewritten so switch words become 1 or 0 and,
 * with escapeIndexes, index parts are escaped; going out, only the escaping is undone. The changed
 * flag, set by store() and markChanged(), decides whether close() writes and flashes before it
 * releases the lock.
 */
#include "kavo/variant_utils/system_cfg.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavo/os/file.h"
#include "kavo/os/path.h"
#include "kavo/threading/interprocessmutex.h"
#include "kavo/utils/file.h"
#include "kavo/utils/strings.h"
#include "kavo/utils/system.h"
#include "variant_utils_log.h"

namespace kavo {
namespace variant {

namespace {

const char* kCfgPath = "/tmp/system.cfg";
const char* kFlashCycles = "system.flash.cycles";

// Numeric key parts are held escaped so that the value library keeps them as text keys.
void escapeKey(std::string& key) {
  // Applied to a whole text or key: "wlan.1.ssid" becomes "wlan._1.ssid", and any part that merely
  // starts with 1 to 4, such as ".12", gets the underscore too.
  kavo::utils::replaceAll(key, ".1", "._1");
  kavo::utils::replaceAll(key, ".2", "._2");
  kavo::utils::replaceAll(key, ".3", "._3");
  kavo::utils::replaceAll(key, ".4", "._4");
}

void unescapeKey(std::string& key) {
  // Reverses escapeKey before writing, so the file keeps the plain ".1" form.
  kavo::utils::replaceAll(key, "._1", ".1");
  kavo::utils::replaceAll(key, "._2", ".2");
  kavo::utils::replaceAll(key, "._3", ".3");
  kavo::utils::replaceAll(key, "._4", ".4");
}

// The switch words mean 1 and 0, but only as a whole value: "online" stays "online".
const char* switchValue(std::string_view value) {
  if (value == "enabled" || value == "enable" || value == "on") return "1";
  if (value == "disabled" || value == "disable" || value == "off") return "0";
  return nullptr;
}

// Rewrites each "key=value" line: `keyRule` (may be null) on the key; with `switchWords` a value that
// is a switch word as a whole becomes 1 or 0.
// Line ends ("\n", a "\r" in front of it) and lines without "=" are kept as they are.
std::string rewriteLines(const std::string& text, void (*keyRule)(std::string&), bool switchWords) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Example: "net.on=on\r\n" keeps its key and becomes "net.on=1\r\n"; the "\r" stays outside
    // the value, so it is not compared and is copied back afterwards.
    size_t eol = text.find('\n', pos);
    const bool hasEol = eol != std::string::npos;
    if (!hasEol) eol = text.size();
    size_t end = eol;
    if (end > pos && text[end - 1] == '\r') --end;
    // The first "=" may lie on a later line; only one before end splits this line, and any later
    // "=" stays in the value.
    const size_t eq = text.find('=', pos);
    if (eq == std::string::npos || eq >= end) {
      out.append(text, pos, eol - pos);
    } else {
      std::string key = text.substr(pos, eq - pos);
      if (keyRule != nullptr) keyRule(key);
      out += key;
      out += '=';
      const std::string_view value(text.data() + eq + 1, end - eq - 1);
      const char* replaced = switchWords ? switchValue(value) : nullptr;
      if (replaced != nullptr)
        out += replaced;
      else
        out.append(value.data(), value.size());
      out.append(text, end, eol - end);
    }
    if (hasEol) out += '\n';
    // A last line without "\n" gets none added, so text passes through byte for byte wherever
    // nothing is replaced.
    pos = eol + 1;
  }
  return out;
}

// A line break in a value would start a new line in the file, and so a new key.
bool unsafeText(const std::string& text) { return text.find_first_of("\n\r") != std::string::npos; }

}  // namespace

// The lock object is made here but taken only in init().
SystemCfgManager::SystemCfgManager()
    : tree(new Variant(VariantType::Map)), lock(new kavo::threading::InterProcessMutex("system.cfg", true)) {}

SystemCfgManager::SystemCfgManager(Variant* tree_, bool escapeIndexes_, bool valuesAsStrings_, bool kvpFlag_)
    : externalTree(true),
      escapeIndexes(escapeIndexes_),
      valuesAsStrings(valuesAsStrings_),
      kvpFlag(kvpFlag_),
      tree(tree_),
      lock(new kavo::threading::InterProcessMutex("system.cfg", true)) {
  if (tree == nullptr) {
    // Nothing to work on would crash every later call; take a tree of our own instead.
    tree = new Variant(VariantType::Map);
    externalTree = false;
  }
}

SystemCfgManager::~SystemCfgManager() {
  // A changed tree is written without flashing and the lock given up before the lock object is
  // deleted; a caller's tree is left alone.
  if (initialized) close(false, false);
  if (!externalTree) delete tree;
  delete lock;
}

bool SystemCfgManager::checkInitialized(const char* function) {
  if (initialized) return true;
  VU_LOG(function, LOG_LEVEL_ERROR, 0, "SystemCfgManager not initialized");
  return false;
}

bool SystemCfgManager::init() {
  if (initialized) {
    VU_LOG("init", LOG_LEVEL_ERROR, 0, "SystemCfgManager already initialized");
    return false;
  }
  // changed is cleared before the lock is taken, so edits from an earlier session do not count
  // toward the next close().
  changed = false;
  const int res = lock->acquire();
  if (res != 0) {
    VU_LOG("init", LOG_LEVEL_ERROR, 0, "Failed to acquire system.cfg mutex, res=%d", res);
    return false;
  }
  // A failed read returns with the lock still held and initialized false.
  if (!readFile()) {
    VU_LOG("init", LOG_LEVEL_ERROR, 0, "Failed to read system.cfg into variant");
    return false;
  }
  initialized = true;
  return true;
}

// Re-reading empties the tree first, dropping unwritten edits; changed is not reset.
bool SystemCfgManager::read() { return checkInitialized("read") && readFile(); }

bool SystemCfgManager::write() { return checkInitialized("write") && writeFile(); }

bool SystemCfgManager::readFile() {
  kavo::utils::File file;
  // Whoever can write to "/tmp" could link the name to a file of ours that it may not read.
  if (!file.Initialize(kavo::os::path(kCfgPath), kavo::utils::FILE_OPEN_MODE_READ_NO_LINK)) {
    VU_LOG("read", LOG_LEVEL_ERROR, 0, "Failed to open system.cfg file");
    return false;
  }
  std::string text;
  if (!file.ReadStringAll(text)) {
    VU_LOG("read", LOG_LEVEL_ERROR, 0, "Failed to read system.cfg file");
    return false;
  }
  file.Close();
  // Switch words become 1 or 0 on every read, and keys are escaped before parsing so index parts
  // reach the tree as text keys.
  text = rewriteLines(text, escapeIndexes ? escapeKey : nullptr, true);
  // Emptied and made a map first, so the file replaces the tree rather than merging into it.
  tree->Free();
  tree->IsArray(false);
  if (!tree->FromKVP(text, true, valuesAsStrings, kvpFlag)) {
    VU_LOG("read", LOG_LEVEL_ERROR, 0, "Failed to deserialize system.cfg file");
    return false;
  }
  return true;
}

bool SystemCfgManager::writeFile() {
  std::string text;
  if (!tree->ToKVP(text, "=", "\n")) {
    VU_LOG("write", LOG_LEVEL_ERROR, 0, "Failed to serialize variant to key-value pairs");
    return false;
  }
  // Only the key escaping is undone; values go out as stored.
  if (escapeIndexes) text = rewriteLines(text, unescapeKey, false);

  // E.g. pid 1234 gives "/tmp/system.cfg.1234", one name per process.
  const std::string tempName = kavo::utils::format("%s.%d", kCfgPath, static_cast<int>(::getpid()));
  const std::string tempPath = kavo::os::path(tempName);
  kavo::utils::File file;
  // The temporary's name is predictable and its folder shared: it is only ever created anew.
  if (!file.Initialize(tempPath, kavo::utils::FILE_OPEN_MODE_CREATE_NEW)) {
    VU_LOG("write", LOG_LEVEL_ERROR, 0, "Failed to open system.cfg");
    return false;
  }
  const bool written = file.WriteString(text);
  // Close is checked as well as the write, and the temporary is removed on either failure.
  if (!file.Close() || !written) {
    VU_LOG("write", LOG_LEVEL_ERROR, 0, "Failed to write system.cfg");
    ::unlink(tempPath.c_str());
    return false;
  }
  // The file is replaced whole by renaming the temporary over it, never edited in place.
  if (!kavo::os::renameFile(tempPath, kavo::os::path(kCfgPath))) {
    VU_LOG("write", LOG_LEVEL_ERROR, 0, "Failed to move %s to /tmp/system.cfg", tempName.c_str());
    ::unlink(tempPath.c_str());
    return false;
  }
  return true;
}

bool SystemCfgManager::keyParts(const std::string& key, std::vector<std::string>& parts, const char* function) {
  std::string held = key;
  // With escapeIndexes and kvpFlag, "wlan.1.ssid" gives the parts "wlan", "_1", "ssid"; without
  // kvpFlag the whole escaped key is one part.
  if (escapeIndexes) escapeKey(held);
  parts.clear();
  if (kvpFlag)
    kavo::utils::split(held, ".", parts);
  else
    parts.push_back(held);
  for (const std::string& part : parts) {
    // An empty part, "=" or a line break could not be written back as the same key, so such keys
    // are refused and logged as given.
    if (part.empty() || part.find_first_of("=\n\r") != std::string::npos) {
      VU_LOG(function, LOG_LEVEL_ERROR, 0, "Invalid system.cfg key `%s`", key.c_str());
      return false;
    }
  }
  return true;
}

Variant* SystemCfgManager::lookup(const std::vector<std::string>& parts) {
  Variant* node = tree;
  for (const std::string& part : parts) {
    // A value where a section is expected ends the walk, so "a.b" reads as missing when "a" holds
    // a value.
    if (!node->IsMap()) return nullptr;
    node = node->Find(part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

bool SystemCfgManager::get(const std::string& key, int* value, bool* missing) {
  // Outputs get their defaults before any check, so even a failed call leaves -1 and missing true.
  if (value != nullptr) *value = -1;
  if (missing != nullptr) *missing = true;
  if (!checkInitialized("get")) return false;
  std::vector<std::string> parts;
  if (!keyParts(key, parts, "get")) return false;
  const Variant* found = lookup(parts);
  // The entry must be text when values are held as strings, and a number otherwise; an entry of
  // the other kind, or a section, reads as missing, yet the call still succeeds.
  if (found == nullptr || !found->Is(valuesAsStrings ? VariantType::String : VariantType::Numeric)) return true;
  if (missing != nullptr) *missing = false;
  if (value != nullptr) {
    if (valuesAsStrings) {
      // Text that is not a number gives 0 with missing false; out-of-range values are clamped,
      // e.g. "99999999999" gives INT_MAX.
      const long number = std::strtol(found->AsCString(), nullptr, 10);
      *value = number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : static_cast<int>(number);
    } else {
      *value = found->As<int>();
    }
  }
  return true;
}

bool SystemCfgManager::get(const std::string& key, std::string* value, bool* missing) {
  if (value != nullptr) value->clear();
  if (missing != nullptr) *missing = true;
  if (!checkInitialized("get")) return false;
  std::vector<std::string> parts;
  if (!keyParts(key, parts, "get")) return false;
  const Variant* found = lookup(parts);
  // Only text entries are returned; with valuesAsStrings false, a number stored under the key
  // reads as missing.
  if (found == nullptr || !found->IsString()) return true;
  if (missing != nullptr) *missing = false;
  if (value != nullptr) *value = found->AsString();
  return true;
}

bool SystemCfgManager::set(const std::string& key, int value, bool* changedOut) {
  // Stored as decimal text, so setting 5 over "5" finds no change.
  if (valuesAsStrings) return store(key, Variant(kavo::utils::format("%d", value)), changedOut);
  return store(key, Variant(value), changedOut);
}

bool SystemCfgManager::set(const std::string& key, const std::string& value, bool* changedOut) {
  return store(key, Variant(value), changedOut);
}

bool SystemCfgManager::store(const std::string& key, const Variant& value, bool* changedOut) {
  if (changedOut != nullptr) *changedOut = false;
  if (!checkInitialized("set")) return false;
  std::vector<std::string> parts;
  if (!keyParts(key, parts, "set")) return false;
  // Key and value checks come before the tree walk, so these refusals leave the tree as it was.
  if (value.IsString() && unsafeText(value.AsString())) {
    VU_LOG("set", LOG_LEVEL_ERROR, 0, "Invalid system.cfg value for `%s`", key.c_str());
    return false;
  }
  // The file cannot hold a key as both a value and a section: refuse rather than drop one.
  Variant* node = tree;
  // Missing sections are created on the way down; e.g. with "a" holding 1, setting "a.b" is
  // refused here.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Variant* next = node->Find(parts[i]);
    if (next != nullptr && !next->IsMap()) {
      VU_LOG("set", LOG_LEVEL_ERROR, 0, "system.cfg key `%s` conflicts with an existing entry", key.c_str());
      return false;
    }
    node = next != nullptr ? next : &(*node)[parts[i]];
  }
  Variant* entry = node->Find(parts.back());
  // E.g. with "a.b" present, setting "a" would overwrite the section "a" and is refused.
  if (entry != nullptr && entry->IsContainer()) {
    VU_LOG("set", LOG_LEVEL_ERROR, 0, "system.cfg key `%s` conflicts with an existing entry", key.c_str());
    return false;
  }
  // An equal value leaves changed as it is, so a set that repeats the stored value does not by
  // itself make close() write or flash; the file is still written below.
  const bool differs = entry == nullptr || !(*entry == value);
  if (differs) {
    changed = true;
    (*node)[parts.back()] = value;
  }
  if (changedOut != nullptr) *changedOut = differs;
  // On a write failure the new value stays in the tree and changed stays set.
  return writeFile();
}

bool SystemCfgManager::getVariant(Variant& out) {
  if (!checkInitialized("getVariant")) return false;
  // A copy of the whole tree, still in escaped form when escapeIndexes is on.
  out = *tree;
  return true;
}

bool SystemCfgManager::markChanged() {
  if (!checkInitialized("markChanged")) return false;
  // Makes close() write, and with flashIfChanged also flash, even without a set that changed a
  // value.
  changed = true;
  return true;
}

bool SystemCfgManager::close(bool flashIfChanged, bool forceFlash) {
  if (!checkInitialized("close")) return false;
  // The counter goes through get and set, so it is already in the file before flashing, held as
  // text when valuesAsStrings is on.
  if (forceFlash || (changed && flashIfChanged)) {
    int cycles = -1;
    bool missing = true;
    // A missing counter starts at 1; an existing one is incremented but not past INT_MAX, e.g. 41
    // becomes 42.
    if (!get(kFlashCycles, &cycles, &missing) || !set(kFlashCycles, missing ? 1 : (cycles < INT_MAX ? cycles + 1 : cycles), nullptr)) {
      VU_LOG("close", LOG_LEVEL_ERROR, 0, "Failed to read flash write cycles");
      return false;
    }
    // set() already wrote the file; this write repeats it just before flashing.
    if (!writeFile()) {
      VU_LOG("close", LOG_LEVEL_ERROR, 0, "Failed to write system.cfg from variant");
      return false;
    }
    if (!kavo::utils::saveToFlashRaw(false)) {
      VU_LOG("close", LOG_LEVEL_ERROR, 0, "Failed to save to flash");
      return false;
    }
  } else if (changed) {
    if (!writeFile()) {
      VU_LOG("close", LOG_LEVEL_ERROR, 0, "Failed to write system.cfg from variant");
      return false;
    }
  }
  // Any failure above returns before this line, leaving the manager initialised and the lock held;
  // from here on the session is over even if release fails.
  initialized = false;
  const int res = lock->release();
  if (res != 0) {
    VU_LOG("close", LOG_LEVEL_ERROR, 0, "Failed to release system.cfg mutex, res=%d", res);
    return false;
  }
  return true;
}

}  // namespace variant
}  // namespace kavo
