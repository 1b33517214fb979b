/*
 * Creates and destroys the encoder object; deletion goes through CFerrox because IFerrox declares
 * no virtual destructor.
 */
#include <new>

#include "encoder/ferrox_object.h"

extern "C" {

IFerrox* CreateFerrox() { return new (std::nothrow) CFerrox(); }

void DestroyFerrox(IFerrox* object) {
  if (object) delete static_cast<CFerrox*>(object);
}

}
