// The editor window (first version: background and header).
#include "DistrhoUI.hpp"

START_NAMESPACE_DISTRHO

class TindraUI : public UI {
public:
    TindraUI()
        : UI(920, 653)
    {
        loadSharedResources();
        const double s = getScaleFactor();
        // DPF 1.6 does not scale an explicit size by itself.
        if (s != 1.0)
            setSize(static_cast<uint>(920 * s), static_cast<uint>(653 * s));
        setGeometryConstraints(static_cast<uint>(760 * s), static_cast<uint>(540 * s), true, false);
    }

protected:
    void parameterChanged(uint32_t, float) override { repaint(); }
    void stateChanged(const char*, const char*) override { repaint(); }

    void onNanoDisplay() override
    {
        const float sx = getWidth() / 1000.0f;
        const float sy = getHeight() / 710.0f;
        save();
        scale(sx, sy);
        beginPath();
        rect(0, 0, 1000, 710);
        fillColor(Color(8, 12, 19));
        fill();
        beginPath();
        roundedRect(25, 23, 950, 55, 10);
        fillPaint(linearGradient(0, 23, 0, 78, Color(45, 55, 68), Color(22, 30, 42)));
        fill();
        fontFace("__dpf_dejavusans_ttf__");
        textAlign(ALIGN_LEFT | ALIGN_MIDDLE);
        fillColor(Color(234, 238, 245));
        fontSize(25);
        text(90, 49, "Brelwick", nullptr);
        fillColor(Color(114, 231, 188));
        fontSize(27);
        text(250, 43, "TINDRA", nullptr);
        restore();
    }

private:
    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TindraUI)
};

UI* createUI()
{
    return new TindraUI();
}

END_NAMESPACE_DISTRHO
