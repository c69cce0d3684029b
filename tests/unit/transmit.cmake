# Transmission: segmentation and the send paths through the send seam, and
# real sends onto veth pairs in private network namespaces.
pio_test(test_segment SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_segment.cpp DOUBLES)
pio_test(test_transmit SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transmit.cpp DOUBLES)
pio_test(test_transmit_veth SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transmit_veth.cpp LABELS root)
