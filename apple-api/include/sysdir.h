/* The part of macOS's <sysdir.h> the helper calls, for the cross build from Linux, whose
 * toolchain lacks the header; the library itself is in libSystem. Names, types and values are
 * those of the SDK's header, which a build on a Mac uses instead. */
#ifndef CORVANE_APPLE_API_SYSDIR_H
#define CORVANE_APPLE_API_SYSDIR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int sysdir_search_path_enumeration_state;

typedef unsigned int sysdir_search_path_directory_t;
enum { SYSDIR_DIRECTORY_APPLICATION_SUPPORT = 14 };

typedef unsigned int sysdir_search_path_domain_mask_t;
enum { SYSDIR_DOMAIN_MASK_USER = 1 };

sysdir_search_path_enumeration_state sysdir_start_search_path_enumeration(sysdir_search_path_directory_t dir,
                                                                          sysdir_search_path_domain_mask_t domainMask);
/* Writes the next path, at most PATH_MAX bytes, and returns 0 when there is none. */
sysdir_search_path_enumeration_state sysdir_get_next_search_path_enumeration(sysdir_search_path_enumeration_state state,
                                                                             char* path);

#ifdef __cplusplus
}
#endif

#endif
