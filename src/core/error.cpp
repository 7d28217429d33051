#include "swmail/error.hpp"

#include <new>

namespace swmail {

void ThrowInvalidArgument(const std::string& description) {
  throw Error(kErrInvalidArgument, kLibrarySource, description);
}

void ThrowOverflow(const std::string& description) {
  throw Error(kErrOverflow, kLibrarySource, description);
}

void ThrowSubscriptOutOfRange(const std::string& description) {
  throw Error(kErrSubscriptRange, kLibrarySource, description);
}

std::string DescribeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.Description();
  } catch (const std::bad_alloc&) {
    return "Out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

CaughtError DescribeCaught(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return {e.Number(), e.Source(), e.Description()};
  } catch (...) {
    return {kErrInvalidArgument, kLibrarySource, DescribeException(std::current_exception())};
  }
}

}  // namespace swmail
