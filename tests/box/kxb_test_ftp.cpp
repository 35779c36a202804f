// Test-only pace of the update download in kxb_test (never the product): with
// KXB_TEST_FTP_PAUSE_MS=N in its environment (1 to 1000), each second of the
// download task's pauses (after the client has ended, after a failed client)
// lasts N ms, so that a box test's many attempts do not each wait them out.
// Everything else, the retry and fail timers included, is the real seam's.
#include <unistd.h>

#include <cstdlib>

#include "telematics/proc_ftp_download.h"

void kxb_test_ftp_register();

namespace {

long g_ms_per_second;

ftp_download_seam g_paced;

void paced_pause(int seconds)
{
    if (seconds > 0)
        usleep(useconds_t(seconds * g_ms_per_second * 1000));
}

}  // namespace

void kxb_test_ftp_register()
{
    const char *v = getenv("KXB_TEST_FTP_PAUSE_MS");
    if (!v || !*v)
        return;
    char *end = nullptr;
    long ms = strtol(v, &end, 10);
    if (*end || ms < 1 || ms > 1000)
        return;
    g_ms_per_second = ms;
    g_paced = *ftp_download_get_seam();
    g_paced.pause = paced_pause;
    ftp_download_set_seam(&g_paced);
}
