// Build-time settings of the whole library. Override the contact address of
// the internal-fault message with -DMORVELAN_CONTACT='"..."' in PKG_CPPFLAGS.
#ifndef MORVELAN_CONTACT
#define MORVELAN_CONTACT "morvelan-devel@example.org"
#endif

extern const char morvelan_contact[] = MORVELAN_CONTACT;
