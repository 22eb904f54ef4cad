/*
 * Keeps a folder of drivers on disk in step with the drivers compiled into the program, and takes
 * the unchanged ones away again on uninstall. Both rest on one SHA-256 over a driver's files, made
 * the same way for built-in bytes and for a disk folder, and set against the hash the ledger holds
 * for that name. Seeding reads the ledger first, installs folder by folder and writes the ledger
 * back last; a write error on that path ends in the fallback to the built-in tree. Cleaning
 * deletes the ledger after the folders, because it needs the hashes to judge them.
 */
#include "server/data/driver_seed.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/json.hpp"
#include "common/json_limits.hpp"
#include "common/json_parse.hpp"
#include "common/os_error.hpp"
#include "common/store_file.hpp"
#include "common/store_temp_files.hpp"
#include "common/utf8.hpp"
#include "server/util/held_folder.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Lies among the driver folders. As a plain file it is passed over by the loop that cleans them,
// and is removed by name afterwards.
constexpr const char* LEDGER_FILE = ".builtin.json";

// Finishes the digest but leaves the context to the caller, which frees it. For SHA-256 `len`
// comes back as 32, so only that part of the larger buffer is used.
std::string sha256_hex(EVP_MD_CTX* ctx) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    return hex_lower(std::span<const unsigned char>(digest, len));
}

std::string write_whole_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return os_error_text(errno);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show only here; the stream is
    // therefore tested after the close. A failure that left errno at 0 is reported as EIO.
    out.close();
    if (!out) return os_error_text(errno ? errno : EIO);
    return {};
}

void remove_all_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// The report starts afresh: drivers installed before the error stay on disk but are neither
// counted nor listed, since this run doesn't use that folder.
DriverSeedReport built_in_fallback(const fs::path& folder, const std::string& error) {
    std::cerr << "Cannot write " << folder.string() << ": " << error << " - using the built-in drivers\n";
    return DriverSeedReport{EmbeddedFolder{&EMBEDDED_DRIVERS, "drivers"}, {}, {}, 0};
}

// A folder equals a built-in driver when it holds exactly its files, byte for byte.
bool folder_equals_builtin(const fs::path& folder, const BuiltinDriver& driver) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return false;
    std::size_t entries = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        if (it->path().filename() == ".DS_Store") continue;
        ++entries;
    }
    // The count catches additions, the loop below catches missing or changed files. With 2
    // built-in files, a folder holding those and a third entry has 3 and is refused before
    // anything is read.
    if (entries != driver.files.size()) return false;
    for (auto& [name, bytes] : driver.files) {
        auto disk = read_file_bytes(folder / name);
        if (!disk || *disk != bytes) return false;
    }
    return true;
}

}  // namespace

// Takes the tree's top-level folders as drivers and only the files directly inside them. The bytes
// stay views into the compiled-in data, so nothing is copied and they stay valid for the whole
// run.
std::vector<BuiltinDriver> collect_embedded_driver_files(const EmbeddedDir& tree) {
    std::vector<BuiltinDriver> drivers;
    for (std::size_t i = 0; i < tree.entry_count; ++i) {
        const EmbeddedEntry& folder = tree.entries[i];
        if (folder.is_file()) continue;
        BuiltinDriver d;
        d.name = std::string(folder.path);
        for (std::size_t k = 0; k < folder.entry_count; ++k) {
            const EmbeddedEntry& file = folder.entries[k];
            if (!file.is_file()) continue;
            if (auto named = skip_ds_store_entry(file)) d.files.push_back(std::move(*named));
        }
        drivers.push_back(std::move(d));
    }
    return drivers;
}

// Each file enters the hash as its name, a zero byte, its length in 8 bytes and its contents, so
// bytes can't shift from one file to the next and give the same input. The list is taken by value
// because it is sorted here: a disk folder is read in no fixed order, and the hash must not depend
// on it. Changing this layout would make the hashes in existing ledgers match nothing.
std::string hash_driver_files(std::vector<std::pair<std::string, std::string_view>> files) {
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first < b.first; });
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (auto& [name, bytes] : files) {
        EVP_DigestUpdate(ctx, name.data(), name.size());
        const unsigned char zero = 0;
        EVP_DigestUpdate(ctx, &zero, 1);
        unsigned char length[8];
        std::uint64_t n = bytes.size();
        // Stores the length with its highest byte first, whatever the machine's own order. A size
        // of 300 (0x012C) puts 0x2C in length[7], 0x01 in length[6] and zeros in the rest.
        for (int b = 7; b >= 0; --b, n >>= 8) length[b] = static_cast<unsigned char>(n & 0xFF);
        EVP_DigestUpdate(ctx, length, 8);
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    }
    std::string hex = sha256_hex(ctx);
    EVP_MD_CTX_free(ctx);
    return hex;
}

std::optional<std::string> hash_driver_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> contents;
    for (; it != end; it.increment(ec)) {
        if (ec) break;  // an entry that can't be read is skipped
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string name = it->path().filename().string();
        if (name == ".DS_Store") continue;
        auto bytes = read_file_bytes(it->path());
        // One unreadable file voids the whole hash. A hash of the remaining files would look like
        // a user's change; with nothing returned, the callers leave the folder in place.
        if (!bytes) return std::nullopt;
        contents.emplace_back(std::move(name), std::move(*bytes));
    }
    std::vector<std::pair<std::string, std::string_view>> files;
    // The views are made only once `contents` is complete. Taken inside the loop above, they could
    // dangle, as a growing vector moves its strings and short ones carry their bytes with them.
    for (auto& [name, bytes] : contents) files.emplace_back(name, bytes);
    return hash_driver_files(std::move(files));
}

// A ledger that is absent, doesn't parse or isn't an object reads as empty, and values that aren't
// strings are dropped. Seeding then errs towards keeping: a driver without an entry that differs
// from the built-in one is left as it is.
BuiltinLedger read_builtin_ledger(const fs::path& drivers_folder) {
    BuiltinLedger ledger;
    remove_stale_temp_files(drivers_folder / LEDGER_FILE);
    auto bytes = read_file_bytes(drivers_folder / LEDGER_FILE);
    if (!bytes) return ledger;
    auto parsed = parse_json_guarded(*bytes, STORE_JSON_LIMITS);
    Json* doc = std::get_if<Json>(&parsed);
    if (!doc || !doc->is_object()) return ledger;
    for (auto& [name, hash] : doc->items())
        if (hash.is_string()) ledger[name] = hash.get<std::string>();
    return ledger;
}

std::string builtin_ledger_text(const BuiltinLedger& ledger) {
    // Starting from an object makes an empty ledger come out as an empty object, which
    // read_builtin_ledger accepts.
    Json doc = Json::object();
    for (auto& [name, hash] : ledger) doc[name] = hash;
    return to_pretty(doc);
}

// Writes all files into ".name.partial" and only then renames it to the real name, so a failed
// write never leaves a half-filled driver under that name. Both side names begin with a dot, which
// list_subfolder_names leaves out and clean_drivers_folder deletes.
std::string install_driver_folder(const fs::path& drivers_folder, const std::string& name,
                                  const std::vector<std::pair<std::string, std::string_view>>& files) {
    fs::path target = drivers_folder / name;
    fs::path partial = drivers_folder / ("." + name + ".partial");
    fs::path old = drivers_folder / ("." + name + ".old");
    // Leftovers of an interrupted install would otherwise mix with the new files.
    remove_all_quietly(partial);
    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) return os_error_text(ec.value());
    for (auto& [file, bytes] : files)
        if (auto err = write_whole_file(partial / file, bytes); !err.empty()) return err;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(partial, target, ec);
        return ec ? os_error_text(ec.value()) : std::string();
    }
    remove_all_quietly(old);
    // A folder can't be renamed onto one that has files in it, so the present one moves aside
    // first. It is deleted only after the new one has taken its place.
    fs::rename(target, old, ec);
    if (ec) return os_error_text(ec.value());
    fs::rename(partial, target, ec);
    if (ec) return os_error_text(ec.value());
    remove_all_quietly(old);
    return {};
}

DriverSeedReport seed_drivers_folder_at(const fs::path& folder, const EmbeddedDir& tree) {
    auto drivers = collect_embedded_driver_files(tree);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return built_in_fallback(folder, os_error_text(ec.value()));
    if (!fs::is_directory(folder, ec)) return built_in_fallback(folder, os_error_text(ENOTDIR));

    BuiltinLedger ledger = read_builtin_ledger(folder);
    DriverSeedReport report{DiskFolder{folder}, {}, {}, 0};
    for (auto& driver : drivers) {
        std::string builtin_hash = hash_driver_files(driver.files);
        fs::path path = folder / driver.name;
        std::error_code exists_ec;
        // Looks at a link itself, not at its target, so a dangling link counts as present. It then
        // gives no hash and is left alone.
        auto status = fs::symlink_status(path, exists_ec);
        if (exists_ec || !fs::exists(status)) {
            if (auto err = install_driver_folder(folder, driver.name, driver.files); !err.empty())
                return built_in_fallback(folder, err);
            ledger[driver.name] = builtin_hash;
            ++report.written;
            continue;
        }
        // A folder without a hash appears in neither list of the report, and its ledger entry
        // stays as it was.
        auto disk_hash = hash_driver_folder(path);
        if (!disk_hash) continue;  // unreadable: leave it alone
        // Records the hash even when the ledger lacked it or held another, so a folder the user
        // has put back to the built-in state is updated again by later versions.
        if (*disk_hash == builtin_hash) {
            ledger[driver.name] = builtin_hash;
            continue;
        }
        auto entry = ledger.find(driver.name);
        // The disk still holds what was last recorded, so nobody changed it and only the program's
        // version moved on. With ledger A, disk A and built-in B the folder is replaced; with
        // ledger A, disk C and built-in B it is kept.
        if (entry != ledger.end() && entry->second == *disk_hash) {
            if (auto err = install_driver_folder(folder, driver.name, driver.files); !err.empty())
                return built_in_fallback(folder, err);
            ledger[driver.name] = builtin_hash;
            report.updated.push_back(driver.name);
            continue;
        }
        report.kept.push_back(driver.name);
    }
    // Written once, after all folders. If an install failed before this, the old ledger remains,
    // and the next run of the same build finds the folders already written equal to its own and
    // records them then.
    if (auto err = write_file_atomic(folder / LEDGER_FILE, builtin_ledger_text(ledger)); !err.empty())
        return built_in_fallback(folder, err);
    return report;
}

DriverSeedReport seed_drivers_folder() {
    // A folder named by the variable is neither created nor seeded, and gets no ledger from here.
    if (const char* value = std::getenv("VORN_DRIVERS"); value && is_valid_utf8(value))
        return DriverSeedReport{DiskFolder{fs::path(value)}, {}, {}, 0};
    return seed_drivers_folder_at("drivers", EMBEDDED_DRIVERS);
}

DriverCleanReport clean_drivers_folder(const fs::path& drivers_folder, const EmbeddedDir& tree) {
    DriverCleanReport result;
    // Uninstall runs as root in a folder the service's account can write: the folder is held by a
    // descriptor and entries are removed through it, so a link planted there removes nothing
    // outside. What is read to tell the built-in drivers apart is read through the folder held.
    std::string error;
    // A bare name such as "drivers" has no parent part, so its parent is the working folder.
    const fs::path parent_path = drivers_folder.has_parent_path() ? drivers_folder.parent_path() : fs::path(".");
    HeldFolder parent = HeldFolder::open(parent_path, error);
    // A parent or drivers folder that can't be opened gives an empty report; the error text isn't
    // passed on.
    if (!parent.is_open()) return result;
    const std::string folder_name = drivers_folder.filename().string();
    HeldFolder folder = parent.child(folder_name, error);
    if (!folder.is_open()) return result;
    const fs::path seen = folder.held_path();

    BuiltinLedger ledger = read_builtin_ledger(seen);
    auto drivers = collect_embedded_driver_files(tree);
    for (auto& entry : folder.entries(error)) {
        if (!entry.folder) continue;
        const std::string& name = entry.name;
        // These include the ".partial" and ".old" folders of interrupted installs. They are
        // neither counted as removed nor listed as kept.
        if (name.starts_with(".")) {
            (void)folder.remove(name);
            continue;
        }
        bool removable = false;
        auto builtin = std::find_if(drivers.begin(), drivers.end(), [&](auto& d) { return d.name == name; });
        // Equality with this version's files needs no ledger. The ledger covers the rest: a driver
        // from an older version, or one no longer built in, goes if its hash is still the recorded
        // one.
        if (builtin != drivers.end() && folder_equals_builtin(seen / name, *builtin)) removable = true;
        else if (auto ledger_entry = ledger.find(name); ledger_entry != ledger.end()) {
            auto disk_hash = hash_driver_folder(seen / name);
            removable = disk_hash && *disk_hash == ledger_entry->second;
        }
        // A folder whose removal fails is listed as kept, so the report matches what is still on
        // disk.
        if (removable && folder.remove(name).empty()) ++result.removed;
        else result.kept.push_back(name);
    }
    std::sort(result.kept.begin(), result.kept.end());
    (void)folder.remove_file(".DS_Store");
    (void)folder.remove_file(LEDGER_FILE);
    (void)parent.remove_if_empty(folder_name);
    return result;
}

}  // namespace vorn
