/*
 * Fetches an error code's text from jrtplib, so linking needs the library itself.
 */
#include <jrtplib3/rtperrors.h>

#include <string>

std::string DescribeForCheck(int code) {
  return jrtplib::RTPGetErrorString(code);
}
