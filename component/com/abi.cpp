// libvt4com.so: the layer's C functions for callers in any language (oleaut.h and
// activation.h). The whole vt4_com archive goes in; vt4com.map lets only those functions out.
#include "component/com/activation.h"
#include "component/com/oleaut.h"
