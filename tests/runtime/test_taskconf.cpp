// The task configuration and the module kinds: which elements make which
// instances in which loops, their settings tables, framework module types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "base/sysbuf.h"
#include "support_rt.h"

namespace {

// Nothing empties this list between tests, and the fixture loads the configuration anew for each
// test, so the exact comparison in ChildrenWalkedWithTheInstancesTable needs a process where that
// load has happened once.
std::vector<std::string> settings_seen;  // "instance:element"
std::vector<std::string> calls;

// ---- the probe proc's settings table
const xml_proc *probe_setting(xmlNodePtr node, void *data, void **)
{
    // A proc's table gets the proc itself as data, while a framework type's table gets the
    // rtu_module. Each handler must cast back to the type its own kind of instance passes.
    proc *p = static_cast<proc *>(data);
    settings_seen.push_back(std::string(octstr_get_cstr(p->name)) + ":" +
                            reinterpret_cast<const char *>(node->name));
    return nullptr;
}

// The null entry ends the table. With "setting" as its one entry, the <other/> child of "active"
// has no handler and leaves no trace in settings_seen.
const xml_proc probe_table[] = {{"setting", probe_setting}, {nullptr, nullptr}};

const xml_proc *probe_xml_procs(proc *)
{
    return probe_table;
}

int probe_prepare_op(proc *p)
{
    // The "proc prepare" prefix differs from the "module prepare" of diag_prepare, so the recorded
    // calls show which of the two operations ran.
    calls.push_back(std::string("proc prepare ") + octstr_get_cstr(p->name));
    return 0;
}

const proc_ops configured_probe_ops = {probe_prepare_op, nullptr, nullptr, probe_xml_procs};

proc *configured_probe_create()
{
    probe_proc *p = sysbuf_new<probe_proc>();
    p->ops = &configured_probe_ops;
    return p;
}

// The type attribute is looked up with "proc-" put in front: type="cfgprobe" finds this entry,
// while type="proc-cfgprobe" would need "proc-proc-cfgprobe" and finds none.
proc_module_info configured_probe = {"proc-cfgprobe", configured_probe_create, nullptr, nullptr};

// ---- framework module types
const xml_proc *diag_setting(xmlNodePtr node, void *data, void **)
{
    rtu_module *m = static_cast<rtu_module *>(data);
    settings_seen.push_back(std::string(octstr_get_cstr(m->name)) + ":" +
                            reinterpret_cast<const char *>(node->name));
    return nullptr;
}

const xml_proc diag_table[] = {{"setting", diag_setting}, {nullptr, nullptr}};

int diag_init(rtu_module *m)
{
    calls.push_back(std::string("init ") + octstr_get_cstr(m->name));
    return 0;
}

int diag_prepare(rtu_module *m)
{
    calls.push_back(std::string("module prepare ") + octstr_get_cstr(m->name));
    return 0;
}

const xml_proc *diag_xml(rtu_module *)
{
    return diag_table;
}

// The operations are positional: init, prepare, one unused here, clear, and last the function that
// returns the settings table.
rtu_modinfo diag_info = {"fwdiag", {diag_init, diag_prepare, nullptr, nullptr, diag_xml}};

// A negative result makes the binding fail, so the instance "failing" can neither be found by name
// nor seen in its loop's list.
int failing_init(rtu_module *)
{
    return -1;
}

rtu_modinfo failing_info = {"fwfail", {failing_init, nullptr, nullptr, nullptr, nullptr}};

// A framework type named like the proc type: its prepare takes precedence.
rtu_modinfo shadow_info = {"cfgprobe", {nullptr, diag_prepare, nullptr, nullptr, nullptr}};

// Ten characters over the 50 that an instance name keeps, so both the stored name and the log line
// must show the cut.
const std::string long_name(60, 'n');

// Each element varies one thing. An instance loads when required or active is 1: "skipped" has
// neither attribute and "zeros" has both at 0, while the unnamed one has just required="1" and
// "twin" just active="1".
std::string task_xml()
{
    return "<task>\n"
           "  <module type=\"cfgprobe\" name=\"skipped\" loop=\"x\"><setting/></module>\n"
           "  <module type=\"cfgprobe\" name=\"zeros\" loop=\"x\" required=\"0\" active=\"0\"/>\n"
           "  <module type=\"cfgprobe\" name=\"active\" loop=\"x\" required=\"0\" active=\"1\">"
           "<setting/><other/><setting/></module>\n"
           "  <module type=\"cfgprobe\" loop=\"y\" required=\"1\"/>\n"
           "  <module type=\"cfgprobe\" name=\"twin\" loop=\"y\" active=\"1\"/>\n"
           "  <module type=\"proc-cfgprobe\" name=\"double\" loop=\"x\" active=\"1\"/>\n"
           "  <module type=\"nosuchtype\" name=\"unknown\" loop=\"x\" active=\"1\"/>\n"
           "  <module type=\"cfgprobe\" name=\"noloop\" active=\"1\"/>\n"
           "  <module name=\"notype\" loop=\"x\" active=\"1\"/>\n"
           "  <module type=\"cfgprobe\" name=\"lost\" loop=\"nosuch\" active=\"1\"/>\n"
           "  <module type=\"fwdiag\" name=\"diag\" loop=\"y\" active=\"1\"><setting/></module>\n"
           "  <module type=\"fwfail\" name=\"failing\" loop=\"y\" active=\"1\"/>\n"
           "  <module type=\"cfgprobe\" name=\"" + long_name + "\" loop=\"x\" active=\"1\"/>\n"
           "  <MODULE type=\"cfgprobe\" name=\"upper\" loop=\"x\" active=\"1\"/>\n"
           "  <other type=\"cfgprobe\" name=\"ignored\" loop=\"x\" active=\"1\"/>\n"
           "</task>\n";
}

class TaskConf : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Capture starts before anything is loaded, because ErrorLines counts messages written
        // during this setup.
        rt_capture_log();
        // The types must be registered before rtu_load_modules, which looks them up by name while
        // it walks the elements. A type not found then gives a bare module, as "nosuchtype" does.
        proc_module_register(&configured_probe);
        rtu_register_modinfo(&diag_info);
        rtu_register_modinfo(&failing_info);
        std::string xml = task_xml();
        rt_setup_config("main,x,y,can", 0, xml.c_str());
        // Loops come before modules, since each instance is bound to an existing loop by name;
        // "lost" names one that does not exist and is dropped.
        rtu_create_loops();
        rtu_load_modules();
    }
};

// What each instance name became.
enum kind { ABSENT, PROC, BARE, FRAMEWORK };

// For ABSENT rows loop stays null and is never compared, because the test moves on once the lookup
// has returned null.
struct expect_row {
    const char *name;
    kind k;
    const char *loop;
};

// A BARE module is bound to its loop but has neither a proc nor framework operations; that is what
// an unknown type turns into.
const expect_row expected[] = {
    {"skipped", ABSENT, nullptr},
    {"zeros", ABSENT, nullptr},
    {"active", PROC, "x"},
    {"cfgprobe", PROC, "y"},  // no name: named after its type
    {"twin", PROC, "y"},
    {"double", BARE, "x"},    // "proc-proc-cfgprobe" is no proc type
    {"unknown", BARE, "x"},
    {"noloop", ABSENT, nullptr},
    {"notype", ABSENT, nullptr},
    {"lost", ABSENT, nullptr},
    {"diag", FRAMEWORK, "y"},
    {"failing", ABSENT, nullptr},
    {"upper", PROC, "x"},     // element names in any letter case
    {"ignored", ABSENT, nullptr},
};

TEST_F(TaskConf, InstancesFromElements)
{
    for (const expect_row &r : expected) {
        SCOPED_TRACE(r.name);
        rtu_module *m = rtu_get_module(r.name);
        if (r.k == ABSENT) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(rtu_loop_name(m->loop), r.loop);
        // Comparing two truth values checks both directions: a PROC row must have a proc, and the
        // other kinds must not. The next line does the same for ops.
        EXPECT_EQ(m->proc != nullptr, r.k == PROC);
        EXPECT_EQ(m->ops != nullptr, r.k == FRAMEWORK);
        if (r.k == PROC) {
            EXPECT_STREQ(m->proc->mod_name, "proc-cfgprobe");
            EXPECT_STREQ(octstr_get_cstr(m->proc->name), r.name);
        }
    }
    // A module whose binding failed is in no loop's list.
    list *mods = rtu_loop_modules(rt_loop("y"));
    // The list is walked as well as the name lookup above, because a failed binding has to be
    // undone in both places.
    for (node *n = mods->head; n; n = n->next)
        EXPECT_STRNE(octstr_get_cstr(static_cast<rtu_module *>(n->data)->name), "failing");
    EXPECT_EQ(sys_state.load(), SYS_STATE_PREPARE);
}

TEST_F(TaskConf, NamesAreCutTo50Characters)
{
    // The lookup is given all 60 characters and still finds the module, although its stored name
    // holds only the first 50.
    rtu_module *m = rtu_get_module(long_name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(octstr_get_cstr(m->name)), long_name.substr(0, 50));
}

TEST_F(TaskConf, ErrorLines)
{
    EXPECT_EQ(rt_log_count("Loop name must be specified!"), 1);
    EXPECT_EQ(rt_log_count("module type must present!"), 1);
    // Once for the proc attempt, once for the bare module.
    EXPECT_EQ(rt_log_count("No loop found!"), 2);
    // "lost" is the one element with an unknown loop. It accounts for both "No loop found!" lines
    // above but is reported as failed once.
    EXPECT_EQ(rt_log_count("Load Module lost fail!"), 1);
    EXPECT_EQ(rt_log_count("Module initialization failed!"), 1);
    EXPECT_EQ(rt_log_count("Load Module failing fail!"), 1);
    EXPECT_EQ(rt_log_count("INIT FINISHED. IN PREPARE NOW. STATE = 1"), 1);
    // The loaded-proc counter counts procs only.
    EXPECT_EQ(rt_log_count("#1 OLD PROC [active@cfgprobe] LOADED IN LOOP x!"), 1);
    // Numbers follow document order among loaded procs. "skipped" and "zeros" take none, so the
    // unnamed instance is #2; the bare, failed and framework ones between "twin" and the long name
    // take none either, which makes the latter #4.
    EXPECT_EQ(rt_log_count("#2 OLD PROC [cfgprobe@cfgprobe] LOADED IN LOOP y!"), 1);
    EXPECT_EQ(rt_log_count("#3 OLD PROC [twin@cfgprobe] LOADED IN LOOP y!"), 1);
    EXPECT_EQ(rt_log_count("#4 OLD PROC [" + long_name.substr(0, 50) + "@cfgprobe] LOADED IN LOOP x!"), 1);
    EXPECT_EQ(rt_log_count("#5 OLD PROC [upper@cfgprobe] LOADED IN LOOP x!"), 1);
    // The total guards against a sixth proc being loaded under a name the lines above do not look
    // for.
    EXPECT_EQ(rt_log_count("OLD PROC"), 5);
}

TEST_F(TaskConf, ChildrenWalkedWithTheInstancesTable)
{
    // "skipped" also has a <setting/> child, but it is absent here because children are walked
    // only for instances that are loaded.
    EXPECT_EQ(settings_seen,
              (std::vector<std::string>{"active:setting", "active:setting", "diag:setting"}));
}

TEST_F(TaskConf, FrameworkTypeInitAtBindingPrepareInPrepareStep)
{
    // Only init has run after loading; no prepare operation may appear before rtu_prepare_modules.
    // The failing type records nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"init diag"}));
    calls.clear();
    // "double" and "unknown" are in loop x too, but as bare modules they have no prepare operation
    // and add no entry.
    rtu_prepare_modules();
    // Loops in creation order (x before y), modules in creation order.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "proc prepare active", "proc prepare " + long_name.substr(0, 50),
                         "proc prepare upper", "proc prepare cfgprobe", "proc prepare twin",
                         "module prepare diag"}));
}

TEST(TaskConfFile, MissingKeyAndUnreadableFile)
{
    rt_capture_log();
    // Without the XML argument the configuration has no taskloader.task_config key, which is the
    // case the message below reports.
    rt_setup_config("main", 0);
    rtu_create_loops();
    rtu_load_modconf();
    EXPECT_EQ(rt_log_count("can not get config value [taskloader.task_config]."), 1);
}

TEST(TaskConfFile, UnparsableFile)
{
    rt_capture_log();
    // The text breaks off inside a tag, so the file exists and can be read but is not well-formed
    // XML.
    rt_setup_config("main", 0, "<task><module");
    rtu_create_loops();
    rtu_load_modconf();
    EXPECT_EQ(rt_log_count("can not parse taskloader task config file [" + rt_dir() + "task.xml]"),
              1);
}

TEST(ModuleKinds, FrameworkTypePrepareTakesPrecedenceOverTheProcs)
{
    rt_capture_log();
    proc_module_register(&configured_probe);
    rtu_register_modinfo(&shadow_info);
    rt_setup_config("main,x", 0);
    rtu_create_loops();
    // "cfgprobe" matches both registries, so this module carries a proc and framework operations
    // at once. Its proc would record "proc prepare both" if its own operation ran.
    rtu_module *m = rtu_module_create("cfgprobe", "both", "x");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->proc, nullptr);
    calls.clear();
    EXPECT_EQ(rtu_module_prepare(m), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"module prepare both"}));
}

TEST(ModuleKinds, OlderModulesInMainInRegistrationOrder)
{
    rt_capture_log();
    static module_info first = {"first", [](module_info *) { return sysbuf_new<module>(); }};
    // The return type is spelled out because a lambda that returns just nullptr would deduce
    // std::nullptr_t and not convert to the function pointer the record needs.
    static module_info none = {"none", [](module_info *) -> module * { return nullptr; }};
    static module_info last = {"appsys", [](module_info *) { return sysbuf_new<module>(); }};
    module_register(&first);
    module_register(&none);
    module_register(&last);
    // "main" is listed second, so the modules can only land there by loop name and not by being
    // first.
    rt_setup_config("x,main", 0);
    rtu_create_loops();
    module_startup();
    list *mods = rtu_loop_modules(rt_loop("main"));
    // Three are registered but two are bound: the create function of "none" returns null. It still
    // uses up number 2 in the log, so "appsys" is #3.
    ASSERT_EQ(list_size(mods), 2);
    rtu_module *a = static_cast<rtu_module *>(list_get_data(mods, 0));
    rtu_module *b = static_cast<rtu_module *>(list_get_data(mods, 1));
    EXPECT_STREQ(octstr_get_cstr(a->name), "first");
    // A module has a plain C string name of its own beside the octstr name of its rtu_module base;
    // the cast selects the former.
    EXPECT_STREQ(static_cast<module *>(a)->name, "first");
    EXPECT_STREQ(octstr_get_cstr(b->name), "appsys");
    EXPECT_EQ(rt_log_count("#1 OLD MODULE first LOAD IN MAIN LOOP!"), 1);
    EXPECT_EQ(rt_log_count("#2 OLD MODULE none LOAD IN MAIN LOOP!"), 1);
    EXPECT_EQ(rt_log_count("#3 OLD MODULE appsys LOAD IN MAIN LOOP!"), 1);
}

// Without loop "main" an older module cannot be bound; its record stays with
// the runtime (the leak checker of the sanitizer build sees it otherwise).
TEST(ModuleKinds, OlderModuleWithoutLoopMain)
{
    rt_capture_log();
    static module_info lone = {"lone", [](module_info *) { return sysbuf_new<module>(); }};
    module_register(&lone);
    rt_setup_config("x", 0);
    rtu_create_loops();
    module_startup();
    EXPECT_EQ(rt_log_count("No loop found!"), 1);
    // The line is logged even though the binding failed, so it does not prove that the module is
    // in a loop. The two checks below do.
    EXPECT_EQ(rt_log_count("#1 OLD MODULE lone LOAD IN MAIN LOOP!"), 1);
    EXPECT_EQ(list_size(rtu_loop_modules(rt_loop("x"))), 0);
    EXPECT_EQ(rtu_get_module("lone"), nullptr);
}

TEST(Loops, LookupAndThreadNames)
{
    rt_capture_log();
    // The duplicate "main" still makes a loop of its own, hence four. The third name has 20
    // characters, more than a Linux thread name can hold.
    rt_setup_config("main,main,a_twenty_char_name_x,can", 0);
    rtu_create_loops();
    list *loops = rtu_get_loops();
    ASSERT_EQ(list_size(loops), 4);
    // The first loop of a name is the one found.
    EXPECT_EQ(rt_loop("main"), list_get_data(loops, 0));
    EXPECT_EQ(rt_loop("nosuch"), nullptr);
    EXPECT_EQ(get_threadpool(), nullptr);
    rtu_loop *l = rt_loop("a_twenty_char_name_x");
    ASSERT_NE(l, nullptr);
    // The 1 asks for a thread of its own; 0, tried further down, would run the loop on the calling
    // thread.
    rtu_loop_start(l, 1);
    std::string name;
    ASSERT_TRUE(rt_run_on(l, [&]() {
        char buf[32] = {0};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        name = buf;
    }));
    // Linux keeps 15 characters of a thread name plus the terminating null, so the last five,
    // "ame_x", are cut.
    EXPECT_EQ(name, "a_twenty_char_n");
    EXPECT_EQ(rtu_loop_start(nullptr, 1), -1);
    EXPECT_EQ(rt_log_count("Loop must not be null!"), 1);
    // A running loop is never handed to a second thread, nor run here.
    EXPECT_EQ(rtu_loop_start(l, 1), -1);
    EXPECT_EQ(rtu_loop_start(l, 0), -1);
    EXPECT_EQ(rt_log_count("Loop a_twenty_char_name_x is already started!"), 2);
    // The loop must still take and run calls after the two refused starts.
    ASSERT_TRUE(rt_run_on(l, []() {}));
    EXPECT_EQ(rtu_loop_add_module(nullptr, nullptr), -1);
    EXPECT_EQ(rt_log_count("Either loop or module should not be empty!"), 1);
}

struct pool_row {
    int threads;
    bool pool;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages in place of a
// dump of the struct's bytes.
void PrintTo(const pool_row &r, std::ostream *os)
{
    *os << r.threads << " threads";
}

class PoolSize : public ::testing::TestWithParam<pool_row> {};

TEST_P(PoolSize, MadeWithTheFirstLoopOnly)
{
    rt_capture_log();
    rt_setup_config("main,x,can", GetParam().threads);
    rtu_create_loops();
    EXPECT_EQ(get_threadpool() != nullptr, GetParam().pool);
    if (GetParam().pool) {
        EXPECT_EQ(thpool_num_threads_alive(get_threadpool()), GetParam().threads);
        // Three loops are created but the line appears once, so the later loops did not make
        // another pool.
        EXPECT_EQ(rt_log_count("Thread pool created with"), 1);
    } else {
        // Static storage zeroes the module before use, so only the loop needs to be filled in for
        // the refused call.
        static rtu_module m;
        m.loop = rt_loop("x");
        EXPECT_EQ(rtu_module_run_asyntask(&m, [](rtu_module *, void *) -> void * { return nullptr; },
                                          nullptr, nullptr),
                  -1);
        EXPECT_EQ(rt_log_count("Thread pool must not be empty!"), 1);
    }
}

// A size of 1 gives no pool, just as 0 does; 4 stands for the sizes that do.
INSTANTIATE_TEST_SUITE_P(Sizes, PoolSize,
                         ::testing::Values(pool_row{0, false}, pool_row{1, false},
                                           pool_row{4, true}),
                         [](const ::testing::TestParamInfo<pool_row> &info) {
                             // Test name suffixes must be unique and may hold only letters, digits
                             // and underscores; a size of 4 gives "threads_4".
                             return "threads_" + std::to_string(info.param.threads);
                         });

}  // namespace
