#include "core/cpu_quota.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <string>

namespace qv::workers {

namespace {

// A small text file whole (the kernel's pseudo-files report no size), or
// empty where it cannot be read.
std::string read_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.size() > (std::size_t{1} << 20)) break;  // no control-group file is this long
    }
    ::close(fd);
    return text;
}

std::string_view trim(std::string_view s) noexcept {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A whole decimal integer, or false.
bool parse_int(std::string_view s, std::int64_t& out) noexcept {
    s = trim(s);
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// The tighter of two quotas in CPUs (0: none).
int tighter(int a, int b) noexcept { return a == 0 || (b > 0 && b < a) ? b : a; }

// quota / period CPUs, rounded up, at least 1; 0 for no quota.
int ceil_cpus(std::int64_t quota, std::int64_t period) noexcept {
    if (quota <= 0 || period <= 0) return 0;
    const std::int64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus < 1 ? 1 : cpus);
}

// Calls fn(part) for each part of `s` between separators.
template <class Fn>
void each_part(std::string_view s, char sep, Fn&& fn) {
    for (;;) {
        const std::size_t at = s.find(sep);
        fn(s.substr(0, at));
        if (at == std::string_view::npos) return;
        s.remove_prefix(at + 1);
    }
}

// Field k (from 0) of a line of space-separated fields; empty past the last.
std::string_view field(std::string_view line, std::size_t k) {
    std::string_view found;
    std::size_t i = 0;
    each_part(line, ' ', [&](std::string_view part) {
        if (i++ == k) found = part;
    });
    return found;
}

bool has_part(std::string_view list, char sep, std::string_view wanted) {
    bool found = false;
    each_part(list, sep, [&](std::string_view part) { found = found || part == wanted; });
    return found;
}

// A mountinfo path with its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && s.size() - i >= 4) {
            int value = 0;
            const auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 4, value, 8);
            if (ec == std::errc() && end == s.data() + i + 4) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The process's group in the unified (v2) hierarchy and in the v1 hierarchy
// of the cpu controller, from /proc/self/cgroup ("id:controllers:path"; id 0
// with no controllers is the unified one).
struct Groups {
    std::string v2, v1;
    bool has_v2 = false, has_v1 = false;
};

Groups process_groups() {
    Groups g;
    each_part(read_text("/proc/self/cgroup"), '\n', [&](std::string_view line) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            g.v2 = path;
            g.has_v2 = true;
        } else if (has_part(controllers, ',', "cpu")) {
            g.v1 = path;
            g.has_v1 = true;
        }
    });
    return g;
}

// The directory of group `group` in a hierarchy mounted at `mount_point`
// showing group `mount_root` as its root: the group's path below that root;
// the mount point itself where the group lies outside what is mounted (a
// container sees its own group as the root).
std::string group_directory(const std::string& mount_point, const std::string& mount_root, std::string_view group) {
    std::string_view below;
    if (mount_root == "/") {
        below = group;
    } else if (group.substr(0, mount_root.size()) == mount_root &&
               (group.size() == mount_root.size() || group[mount_root.size()] == '/')) {
        below = group.substr(mount_root.size());
    }
    while (!below.empty() && below.back() == '/') below.remove_suffix(1);
    return mount_point + std::string(below);
}

int quota_at(const std::string& dir, bool v2) {
    if (v2) return quota_cpus_v2(read_text(dir + "/cpu.max"));
    return quota_cpus_v1(read_text(dir + "/cpu.cfs_quota_us"), read_text(dir + "/cpu.cfs_period_us"));
}

// The tightest quota from the group's directory up to the mount point: a
// group's quota bounds its descendants.
int tightest_up_to(std::string dir, const std::string& mount_point, bool v2) {
    int tightest = 0;
    for (;;) {
        tightest = tighter(tightest, quota_at(dir, v2));
        if (dir.size() <= mount_point.size()) return tightest;
        dir.resize(dir.rfind('/'));
        if (dir.size() < mount_point.size()) return tightest;
    }
}

}  // namespace

int quota_cpus_v2(std::string_view cpu_max) noexcept {
    const std::string_view text = trim(cpu_max);
    const std::size_t space = text.find(' ');
    const std::string_view quota = text.substr(0, space);
    if (quota.empty() || quota == "max") return 0;
    std::int64_t q = 0, period = 100'000;  // the kernel's default period
    if (!parse_int(quota, q)) return 0;
    if (space != std::string_view::npos && !parse_int(text.substr(space + 1), period)) return 0;
    return ceil_cpus(q, period);
}

int quota_cpus_v1(std::string_view quota_us, std::string_view period_us) noexcept {
    std::int64_t q = 0, period = 0;
    if (!parse_int(quota_us, q) || !parse_int(period_us, period)) return 0;
    return ceil_cpus(q, period);
}

int cgroup_quota_cpus() noexcept {
    try {
        const Groups groups = process_groups();
        int tightest = 0;
        // /proc/self/mountinfo: "id parent dev root mount-point options
        // [optional fields] - fstype source super-options".
        each_part(read_text("/proc/self/mountinfo"), '\n', [&](std::string_view line) {
            const std::size_t dash = line.find(" - ");
            if (dash == std::string_view::npos) return;
            const std::string_view tail = line.substr(dash + 3);
            const bool v2 = field(tail, 0) == "cgroup2" && groups.has_v2;
            const bool v1 = field(tail, 0) == "cgroup" && groups.has_v1 && has_part(field(tail, 2), ',', "cpu");
            if (!v2 && !v1) return;
            const std::string mount_point = unescape(field(line, 4));
            const std::string dir = group_directory(mount_point, unescape(field(line, 3)), v2 ? groups.v2 : groups.v1);
            tightest = tighter(tightest, tightest_up_to(dir, mount_point, v2));
        });
        return tightest;
    } catch (...) {
        return 0;  // out of memory reading a few small files: no quota known
    }
}

int process_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus < 1) cpus = 1;
    const int quota = cgroup_quota_cpus();
    return quota > 0 && quota < cpus ? quota : cpus;
}

}  // namespace qv::workers
