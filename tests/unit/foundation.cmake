pio_test(test_control SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_control.cpp DOUBLES)
pio_test(test_support SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_support.cpp DOUBLES)
