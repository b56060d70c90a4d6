# Read by ctest after the discovered tests are defined: each test here gets, beside `unit`, the
# label of what it needs and qemu-arm cannot give, and scripts/armel.sh names and leaves out
# every test with such a label.

# ethtool: link speed and duplex come through SIOCETHTOOL, which the emulator answers with
# ENOSYS.
foreach(t NxIpTest.LinkFollowsThePeerEnd
          NxIpTest.SpeedIsReadAgainOnceMoreThanTenSecondsAfterTheLinkCameUp
          NxIpTest.SpeedReadAgainByAnotherInterfaceWithItsLinkUp)
  set_tests_properties(${t} PROPERTIES LABELS "unit;emulator-lacks-ethtool")
endforeach()
