/* The empty program of the load-cost measurement: a process that links the
 * shared library and only names a status, so that its CPU time, peak RSS and
 * page faults are what loading the library costs. */
#include <stdio.h>

#include "capi/capi-core/vantor_capi.h"

int main(void)
{
    return puts(zq_get_error_string(ZQ_STATUS_OK)) < 0;
}
