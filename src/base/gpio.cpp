// GPIO lines through sysfs: each operation is a complete open-write-close
// (or open-read-close) of one file, nothing is kept open.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/gpio.h"
#include "base/hashlist.h"
#include "base/log.h"
#include "base/sysbuf.h"

namespace {

hashlist *gpios;
// Lines are taken from several loops; the cache itself must not be torn.
std::mutex gpios_lock;
std::once_flag gpios_once;
std::string sysfs_root;

std::string line_path(int num, const char *file)
{
    return sysfs_root + "/sys/class/gpio/gpio" + std::to_string(num) + (file ? "/" : "") +
           (file ? file : "");
}

// Writes text to a sysfs file: 0, -1 when it cannot be opened, -2 when the
// kernel refuses the write (seen only when the buffer is flushed).
int write_file(const std::string &path, const char *text)
{
    // Never created: a sysfs file that is not there is an error.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return -1;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return -1;
    }
    int rc = fputs(text, f) < 0 ? -2 : 0;
    if (fclose(f) != 0)
        rc = -2;
    return rc;
}

// Reads up to n bytes; the count, or -1 when the file cannot be opened.
int read_file(const std::string &path, char *buf, size_t n)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return -1;
    size_t got = fread(buf, 1, n, f);
    fclose(f);
    return static_cast<int>(got);
}

int set_file(gpio *g, const char *file, const char *text)
{
    if (!g)
        return -1;
    int rc = write_file(line_path(g->gpio_num, file), text);
    if (rc == -2)
        log_error("write %s of gpio%d failed", file, g->gpio_num);
    return rc < 0 ? -1 : 0;
}

} // namespace

void gpio_init(void)
{
    std::call_once(gpios_once, [] { gpios = hashlist_create(); });
}

void gpio_set_sysfs_root(const char *root)
{
    sysfs_root = root ? root : "";
}

gpio *gpio_get(int num)
{
    gpio_init();
    std::lock_guard<std::mutex> g(gpios_lock);
    gpio *line = static_cast<gpio *>(hashlist_find_int(gpios, num));
    if (line)
        return line;
    struct stat st;
    if (stat(line_path(num, nullptr).c_str(), &st) != 0) {
        int rc = write_file(sysfs_root + "/sys/class/gpio/export", std::to_string(num).c_str());
        if (rc == -1)
            return nullptr;
        if (rc < 0) {
            log_error("export gpio%d err", num);
            return nullptr;
        }
    }
    line = static_cast<gpio *>(sysbuf_getz(sizeof(gpio)));
    if (!line) {
        log_error("failed alloc mem for gpio");
        return nullptr;
    }
    line->gpio_num = num;
    hashlist_add_int(gpios, line, num);
    return line;
}

int gpio_put(gpio *g)
{
    if (!g)
        return -1;
    gpio_init();
    std::lock_guard<std::mutex> lk(gpios_lock);
    if (hashlist_find_int(gpios, g->gpio_num) != g)
        return -1;
    hashlist_remove_int(gpios, g->gpio_num);
    sysbuf_put(g);
    return 0;
}

int gpio_set_direction(gpio *g, int out)
{
    return set_file(g, "direction", out ? "out" : "in");
}

int gpio_get_direction(gpio *g)
{
    if (!g)
        return -1;
    char buf[2];
    int n = read_file(line_path(g->gpio_num, "direction"), buf, sizeof(buf));
    if (n < 0)
        return -1;
    return (n == 2 && buf[0] == 'i' && buf[1] == 'n') ? GPIO_IN : GPIO_OUT;
}

int gpio_set_output(gpio *g, int high)
{
    return set_file(g, "direction", high ? "high" : "low") < 0 ? -1 : 0;
}

int gpio_set_direction_out(gpio *g, int high)
{
    if (gpio_set_output(g, high) < 0) {
        handle_fatal_error(SET_GPIO_FAILED);
        return -1;
    }
    return 0;
}

int gpio_set_value(gpio *g, int v)
{
    return set_file(g, "value", v ? "1" : "0");
}

int gpio_get_value(gpio *g)
{
    if (!g)
        return -1;
    char c;
    int n = read_file(line_path(g->gpio_num, "value"), &c, 1);
    if (n < 0)
        return -1;
    return (n == 1 && c == '1') ? 1 : 0;
}

int gpio_set_active_low(gpio *g, int v)
{
    return set_file(g, "active_low", v ? "1" : "0");
}
