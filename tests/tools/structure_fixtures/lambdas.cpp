// Fixture of the structure check: lambdas count as part of their function,
// whose length is what the check reports.
#include <algorithm>
#include <functional>
#include <vector>

int many_lambdas(std::vector<int> v) {  // LONG 61
    int total = 0;
    auto step0 = [&total](int x) {
        if (x > 0) {
            total += x;
        }
        return total;
    };
    total += step0(0);
    auto step1 = [&total](int x) {
        if (x > 1) {
            total += x;
        }
        return total;
    };
    total += step1(1);
    auto step2 = [&total](int x) {
        if (x > 2) {
            total += x;
        }
        return total;
    };
    total += step2(2);
    auto step3 = [&total](int x) {
        if (x > 3) {
            total += x;
        }
        return total;
    };
    total += step3(3);
    auto step4 = [&total](int x) {
        if (x > 4) {
            total += x;
        }
        return total;
    };
    total += step4(4);
    auto step5 = [&total](int x) {
        if (x > 5) {
            total += x;
        }
        return total;
    };
    total += step5(5);
    auto step6 = [&total](int x) {
        if (x > 6) {
            total += x;
        }
        return total;
    };
    total += step6(6);
    auto step7 = [&total](int x) {
        if (x > 7) {
            total += x;
        }
        return total;
    };
    total += step7(7);
    std::for_each(v.begin(), v.end(), [&](int x) { total += x; });
    return total;
}

// Short lambdas in a short function: nothing to report, and no lambda is
// reported on its own.
int few_lambdas(std::vector<int> v) {
    std::sort(v.begin(), v.end(), [](int a, int b) { return a > b; });
    return std::count_if(v.begin(), v.end(), [](int x) { return x > 0; });
}
