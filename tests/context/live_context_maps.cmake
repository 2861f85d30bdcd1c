# The linker options that put live_context_maps.cpp around the registry's making and freeing of
# maps: the linker names of quoril::newThreadContextMap and quoril::deleteThreadContextMap. For
# the Linux tests and for the Windows registry library alike.
set(QUORIL_LIVE_CONTEXT_MAPS_WRAPS
  LINKER:--wrap=_ZN6quoril19newThreadContextMapB5cxx11Eb
  LINKER:--wrap=_ZN6quoril22deleteThreadContextMapESt10unique_ptrISt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPNS_11HttpContextESt4lessIS7_ESaISt4pairIKS7_S9_EEESt14default_deleteISG_EE)
