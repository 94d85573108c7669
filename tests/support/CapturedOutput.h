#pragma once
// Captures what the code under test writes to standard output and standard error (file
// descriptors 1 and 2) for the object's lifetime, so in-process tests can read `diagnostic`.
// GoogleTest writes its own report to descriptor 1 too: while a capture holds it, that report
// still goes to the real standard output, and a test that has failed gets back what was
// captured once the capture ends, so a failure always shows its message and what led to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvane::testing {

class CapturedOutput {
public:
    CapturedOutput() {
        RealOutputPrinter::install();
        for (int i = 0; i < 2; ++i) {
            files_[i] = std::tmpfile();
            if (!files_[i]) throw std::runtime_error("tmpfile failed");
            std::fflush(i == 0 ? stdout : stderr);
            saved_[i] = dup(i + 1);
            dup2(fileno(files_[i]), i + 1);
        }
        // Only the outermost capture saw the real descriptors.
        if (depth()++ == 0) realOut() = saved_[0];
    }
    ~CapturedOutput() {
        for (int i = 0; i < 2; ++i) {
            std::fflush(i == 0 ? stdout : stderr);
            dup2(saved_[i], i + 1);
        }
        if (--depth() == 0) realOut() = -1;
        if (::testing::Test::HasFailure()) giveBack();
        for (int i = 0; i < 2; ++i) {
            close(saved_[i]);
            std::fclose(files_[i]);
        }
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string out() const { return read(0); }
    std::string err() const { return read(1); }
    std::vector<std::string> outLines() const { return split(out()); }
    std::vector<std::string> errLines() const { return split(err()); }

private:
    // GoogleTest's own printer, with descriptor 1 lent back to the real standard output for as
    // long as it prints.
    class RealOutputPrinter : public ::testing::TestEventListener {
    public:
        static void install() {
            static bool installed = false;
            if (installed) return;
            installed = true;
            ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
            if (::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer()))
                listeners.Append(new RealOutputPrinter(printer));
        }
        ~RealOutputPrinter() override { delete printer_; }

        void OnTestProgramStart(const ::testing::UnitTest& u) override { real([&] { printer_->OnTestProgramStart(u); }); }
        void OnTestIterationStart(const ::testing::UnitTest& u, int i) override {
            real([&] { printer_->OnTestIterationStart(u, i); });
        }
        void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override {
            real([&] { printer_->OnEnvironmentsSetUpStart(u); });
        }
        void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override {
            real([&] { printer_->OnEnvironmentsSetUpEnd(u); });
        }
        void OnTestSuiteStart(const ::testing::TestSuite& s) override { real([&] { printer_->OnTestSuiteStart(s); }); }
        void OnTestStart(const ::testing::TestInfo& t) override { real([&] { printer_->OnTestStart(t); }); }
        void OnTestPartResult(const ::testing::TestPartResult& r) override {
            real([&] { printer_->OnTestPartResult(r); });
        }
        void OnTestEnd(const ::testing::TestInfo& t) override { real([&] { printer_->OnTestEnd(t); }); }
        void OnTestSuiteEnd(const ::testing::TestSuite& s) override { real([&] { printer_->OnTestSuiteEnd(s); }); }
        void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override {
            real([&] { printer_->OnEnvironmentsTearDownStart(u); });
        }
        void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override {
            real([&] { printer_->OnEnvironmentsTearDownEnd(u); });
        }
        void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
            real([&] { printer_->OnTestIterationEnd(u, i); });
        }
        void OnTestProgramEnd(const ::testing::UnitTest& u) override { real([&] { printer_->OnTestProgramEnd(u); }); }

    private:
        explicit RealOutputPrinter(::testing::TestEventListener* printer) : printer_(printer) {}

        template <class Print>
        static void real(Print print) {
            if (realOut() < 0) return print();
            std::fflush(stdout);
            const int captured = dup(1);
            dup2(realOut(), 1);
            print();
            std::fflush(stdout);
            dup2(captured, 1);
            close(captured);
        }

        ::testing::TestEventListener* printer_;
    };

    static int& depth() {
        static int count = 0;
        return count;
    }
    // The real standard output while a capture holds descriptor 1, else -1.
    static int& realOut() {
        static int fd = -1;
        return fd;
    }

    // What the failed test's code wrote, to the streams it was meant for.
    void giveBack() const {
        const char* names[] = {"standard output", "standard error"};
        for (int i = 0; i < 2; ++i) {
            const std::string text = read(i);
            if (text.empty()) continue;
            const std::string shown = std::string("--- captured ") + names[i] + " ---\n" + text +
                                      (text.ends_with('\n') ? "" : "\n") + "--- end of captured " + names[i] + " ---\n";
            std::fflush(i == 0 ? stdout : stderr);
            for (std::size_t done = 0; done < shown.size();) {
                const ssize_t n = write(i + 1, shown.data() + done, shown.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        }
    }

    std::string read(int i) const {
        std::string text;
        char buffer[4096];
        std::fflush(i == 0 ? stdout : stderr);
        int fd = fileno(files_[i]);
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return text;
    }
    // Only text ended by LF counts as a line: "a\nb" yields just "a", while out() returns both.
    static std::vector<std::string> split(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    std::FILE* files_[2] = {nullptr, nullptr};
    int saved_[2] = {-1, -1};
};

} // namespace corvane::testing
