#pragma once
// GPIO lines through the sysfs GPIO interface under "/sys/class/gpio". Each
// line is exported at most once per process and never unexported; one record
// per line number is cached and shared by every user of that line.

// Directions of the GPIO interface.
enum { GPIO_IN = 0, GPIO_OUT = 1 };

struct gpio {
    int gpio_num;
};

// Creates the cache; called at start-up before any gpio_get (and by tests).
// Safe to call more than once.
void gpio_init(void);

// The cached record of the line (exported first when its directory is
// missing); null on failure.
gpio *gpio_get(int num);
// Removes the line's record from the cache and frees it (the line stays
// exported); 0, or -1 for null or a line not in the cache.
int gpio_put(gpio *g);
int gpio_set_direction(gpio *g, int out);
// 0 for "in", 1 for anything else, -1 on failure.
int gpio_get_direction(gpio *g);
// Output at the raw level high (1) or low (0) in one write ("high" / "low"
// to "direction"): "out" would drive the line low first, a dip on a line
// that must hold its level. 0 or -1.
int gpio_set_output(gpio *g, int high);
// gpio_set_output, whose failure is fatal.
int gpio_set_direction_out(gpio *g, int high);
int gpio_set_value(gpio *g, int v);
// 0 or 1, -1 on failure.
int gpio_get_value(gpio *g);
int gpio_set_active_low(gpio *g, int v);

// The root under which "/sys/class/gpio" is found; "" (the default) is the
// real one. Tests point it at a temporary tree.
void gpio_set_sysfs_root(const char *root);
