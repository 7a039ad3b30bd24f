/* A system header that defines PAGE_SIZE as the memory page size keeps its
   meaning when vorb.h comes after it; the engine's own names still hold.
   Built with -Werror: a redefinition would be a warning. */
#include <sys/user.h>

#include "vorb.h"

#if !defined(PAGE_SIZE) || PAGE_SIZE == VORB_PAGE_SIZE
#error "vorb.h changed the system's PAGE_SIZE"
#endif

typedef char page_buf_is_a_store_page[sizeof(((vorb_handle *)0)->page_buf) == 1024 ? 1 : -1];

int main(void) { return VORB_PAIR_MAX == 1008 && VORB_DIR_BLOCK_SIZE == 4096 ? 0 : 1; }
